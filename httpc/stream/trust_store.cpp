#include "httpc/stream/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/errno_text.h"
#include "httpc/base/text.h"
#include "httpc/stream/certificate_scan.h"
#include "httpc/stream/openssl_init.h"

namespace httpc {

TrustLocations choose_trust_locations(const char* cert_file, const char* cert_dir,
                                      const std::function<bool(const std::string&)>& is_readable) {
  TrustLocations locations;
  std::vector<std::string> candidates;
  if (cert_file != nullptr && *cert_file != '\0') {
    candidates.emplace_back(cert_file);
    locations.cert_file = cert_file;
  } else {
    candidates.assign(std::begin(kDefaultBundleFiles), std::end(kDefaultBundleFiles));
  }
  for (const std::string& candidate : candidates) {
    if (is_readable(candidate)) {
      locations.bundle = candidate;
      break;
    }
  }
  if (cert_dir != nullptr && *cert_dir != '\0') {
    locations.cert_dir = cert_dir;
    std::string_view list(cert_dir);
    while (!list.empty()) {
      const std::size_t colon = list.find(':');
      const std::string_view item = list.substr(0, colon);
      if (!item.empty()) {
        locations.directories.emplace_back(item);
      }
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
  } else {
    locations.directories.assign(std::begin(kDefaultCertificateDirectories),
                                 std::end(kDefaultCertificateDirectories));
  }
  return locations;
}

TrustLocations trust_locations_from_environment() {
  return choose_trust_locations(
      std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"), [](const std::string& path) {
        struct stat status {};
        return ::access(path.c_str(), R_OK) == 0 && ::stat(path.c_str(), &status) == 0 &&
               S_ISREG(status.st_mode);
      });
}

namespace {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

struct FileContents {
  std::string bytes;
  FileIdentity identity;
};

// A regular file of at most kMaxCertificateFileBytes, open for reading; closed with the object.
class SmallFile {
 public:
  // Opens the file `name` relative to `directory_fd` (AT_FDCWD for a path); else the error says
  // why not ("is a directory"), and `*open_error` (when given) holds the errno of an open that
  // failed. Opened without blocking and never read unless regular, so a FIFO or a device costs
  // no wait. The status is the open file's own, never one taken of the name before: a file put
  // in its place between the two is then known by its own identity.
  static Result<SmallFile> open(int directory_fd, const char* name, int* open_error = nullptr) {
    SmallFile file(::openat(directory_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.fd_ < 0) {
      if (open_error != nullptr) {
        *open_error = errno;
      }
      return fail(ErrorKind::kIo, common::errno_text(errno));
    }
    struct stat status {};
    if (::fstat(file.fd_, &status) != 0) {
      return fail(ErrorKind::kIo, common::errno_text(errno));
    }
    if (S_ISDIR(status.st_mode)) {
      return fail(ErrorKind::kIo, "is a directory");
    }
    if (!S_ISREG(status.st_mode)) {
      return fail(ErrorKind::kIo, "not a regular file");
    }
    if (static_cast<std::size_t>(status.st_size) > kMaxCertificateFileBytes) {
      return fail(ErrorKind::kIo,
                  "larger than " + std::to_string(kMaxCertificateFileBytes >> 20) + " MiB");
    }
    file.size_ = static_cast<std::size_t>(status.st_size);
    file.identity_ = {status.st_dev, status.st_ino};
    return file;
  }

  SmallFile(SmallFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), size_(other.size_), identity_(other.identity_) {}
  SmallFile& operator=(SmallFile&&) = delete;
  ~SmallFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  FileIdentity identity() const { return identity_; }

  // The whole text, as long as the file was when opened (or shorter, if it shrank since).
  Result<std::string> read_all() const {
    std::string bytes;
    int read_error = 0;
    // Read straight into the string, which is not cleared first: a system bundle is ~200 KiB.
    bytes.resize_and_overwrite(size_, [&](char* buffer, std::size_t size) {
      std::size_t filled = 0;
      while (filled < size) {
        const ssize_t got = read_at(buffer + filled, size - filled, filled, read_error);
        if (got <= 0) {
          break;
        }
        filled += static_cast<std::size_t>(got);
      }
      return filled;
    });
    if (read_error != 0) {
      return fail(ErrorKind::kIo, common::errno_text(read_error));
    }
    return bytes;
  }

  // Where `text` first begins in the file, or npos: read in chunks of kTrustStoreReadChunkBytes
  // into one small buffer, so that a question about a large file costs no memory of its size.
  // Reading stops at the first match.
  template <std::size_t kTextSize>
  Result<std::size_t> find(const char (&text_with_nul)[kTextSize]) const {
    static_assert(kTextSize > 1);
    const std::string_view text(text_with_nul, kTextSize - 1);
    // The end of the previous chunk stays in front of the next: a match may straddle the edge.
    char buffer[kTextSize + kTrustStoreReadChunkBytes];
    std::size_t kept = 0;
    std::size_t read_up_to = 0;
    int read_error = 0;
    while (read_up_to < size_) {
      const std::size_t wanted = std::min(kTrustStoreReadChunkBytes, size_ - read_up_to);
      const ssize_t got = read_at(buffer + kept, wanted, read_up_to, read_error);
      if (read_error != 0) {
        return fail(ErrorKind::kIo, common::errno_text(read_error));
      }
      if (got <= 0) {
        break;
      }
      read_up_to += static_cast<std::size_t>(got);
      const std::string_view window(buffer, kept + static_cast<std::size_t>(got));
      if (const std::size_t at = window.find(text); at != std::string_view::npos) {
        return read_up_to - window.size() + at;
      }
      kept = std::min(window.size(), text.size() - 1);
      std::memmove(buffer, window.data() + window.size() - kept, kept);
    }
    return std::string_view::npos;
  }

 private:
  explicit SmallFile(int fd) : fd_(fd) {}

  // One pread at `offset`, retried on EINTR; `read_error` gets the errno of a failure.
  ssize_t read_at(char* buffer, std::size_t length, std::size_t offset, int& read_error) const {
    for (;;) {
      const ssize_t got = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        read_error = errno;
      }
      return got;
    }
  }

  int fd_ = -1;
  std::size_t size_ = 0;
  FileIdentity identity_;
};

// The text of the file `name` relative to `directory_fd`; errors and `*open_error` as
// SmallFile::open().
Result<FileContents> read_small_file(int directory_fd, const char* name,
                                     int* open_error = nullptr) {
  auto file = SmallFile::open(directory_fd, name, open_error);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  auto bytes = file->read_all();
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  return FileContents{std::move(*bytes), file->identity()};
}

// Whether `name` has the form of a subject-hash name, HASH.N (eight hexadecimal digits, a dot, a
// number): the names that a directory's hashing tool gives its links to the certificate files
// beside them.
bool is_hashed_file_name(std::string_view name) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_hex_digit = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
  return name.size() > 9 && name[8] == '.' &&
         std::all_of(name.begin(), name.begin() + 8, is_hex_digit) &&
         std::all_of(name.begin() + 9, name.end(), is_digit);
}

// The target of the link `name` in the directory open as `directory_fd` when it is a plain name
// in that same directory (no slash): the file the link reaches is the file that name reaches.
// nullopt for any other target and when the link cannot be read.
std::optional<std::string> sibling_link_target(int directory_fd, const char* name) {
  char target[PATH_MAX];
  const ssize_t length = ::readlinkat(directory_fd, name, target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
    return std::nullopt;
  }
  const std::string_view text(target, static_cast<std::size_t>(length));
  if (text.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text);
}

// Names, each ended by a NUL in one text.
struct NameList {
  std::string text;
  std::vector<std::size_t> starts;
};

// The names under which the files of the directory `listing` are read, in the listing's order:
// its first kMaxDirectoryEntries entries, hidden ones left out. A hashed name is mostly a link
// to a name beside it, which reaches the same file: the file is read under that name where the
// link stands in the listing (so the order in which equal certificates come into the store is
// kept), and that name costs nothing later. A link to a name that is not listed (hidden,
// missing, beyond the bound) is followed as any other name.
NameList names_to_read(DIR* listing) {
  NameList listed;
  std::vector<std::size_t> hashed_links;  // indexes in listed.starts
  std::size_t seen = 0;
  while (const dirent* item = ::readdir(listing)) {
    if (++seen > kMaxDirectoryEntries) {
      break;
    }
    if (item->d_name[0] != '.') {
      if (item->d_type == DT_LNK && is_hashed_file_name(item->d_name)) {
        hashed_links.push_back(listed.starts.size());
      }
      listed.starts.push_back(listed.text.size());
      listed.text.append(item->d_name).push_back('\0');
    }
  }
  const auto name_at = [&](std::size_t index) {
    return std::string_view(listed.text.c_str() + listed.starts[index]);
  };
  std::vector<std::size_t> read_as(listed.starts.size());
  std::iota(read_as.begin(), read_as.end(), std::size_t{0});
  if (!hashed_links.empty()) {
    std::vector<std::size_t> by_name = read_as;
    std::sort(by_name.begin(), by_name.end(),
              [&](std::size_t a, std::size_t b) { return name_at(a) < name_at(b); });
    for (const std::size_t link : hashed_links) {
      const auto sibling = sibling_link_target(::dirfd(listing), name_at(link).data());
      if (!sibling) {
        continue;
      }
      const auto found =
          std::lower_bound(by_name.begin(), by_name.end(), std::string_view(*sibling),
                           [&](std::size_t a, std::string_view b) { return name_at(a) < b; });
      if (found != by_name.end() && name_at(*found) == *sibling) {
        read_as[link] = *found;
      }
    }
  }
  NameList to_read;
  std::vector<bool> taken(read_as.size());
  for (const std::size_t index : read_as) {
    if (!taken[index]) {
      taken[index] = true;
      to_read.starts.push_back(listed.starts[index]);
    }
  }
  to_read.text = std::move(listed.text);
  return to_read;
}

// The DER of a PEM certificate block as OpenSSL's PEM reader decodes it, or nullopt when the
// block is damaged.
std::optional<std::string> pem_block_der(std::string_view block) {
  BIO* memory = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  std::optional<std::string> der;
  if (memory != nullptr && PEM_read_bio(memory, &label, &header, &data, &length) == 1) {
    der.emplace(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  OPENSSL_free(label);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(memory);
  ERR_clear_error();
  return der;
}

// Whether `certificate` is valid at the verification's time, as OpenSSL's own issuer lookup
// judges the candidate it prefers: one that is out of date, or whose times do not read as times,
// does not end the search.
bool valid_now(X509_STORE_CTX* context, const X509* certificate) {
  const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
  const unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
  time_t check_time = 0;
  time_t* at = nullptr;  // now
  if ((flags & X509_V_FLAG_USE_CHECK_TIME) != 0) {
    check_time = X509_VERIFY_PARAM_get_time(param);
    at = &check_time;
  } else if ((flags & X509_V_FLAG_NO_CHECK_TIME) != 0) {
    return true;
  }
  // X509_cmp_time() gives 0 for a time it cannot read.
  return X509_cmp_time(X509_get0_notBefore(certificate), at) < 0 &&
         X509_cmp_time(X509_get0_notAfter(certificate), at) > 0;
}

// The name a lookup wants, in the forms that the candidates are compared with.
struct WantedName {
  const X509_NAME* name = nullptr;
  std::string_view der;
  std::optional<std::uint64_t> key;  // name_match_key(der)
};

WantedName wanted_name(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t length = 0;
  if (X509_NAME_get0_der(name, &der, &length) != 1) {
    return {name, {}, std::nullopt};
  }
  const std::string_view bytes(reinterpret_cast<const char*>(der), length);
  return {name, bytes, name_match_key(bytes)};
}

// The trusted certificates of one X509_STORE, brought into it only when a verification asks for
// an issuer of their name: decoding a certificate is costly with OpenSSL 3 (its key goes through
// the provider decoders), and a handshake needs one or two of the ~150 roots of a system store.
// A lookup looks, in turn, at the certificates read so far; at the files of the directories
// named by the subject hash of the wanted name (HASH.0, HASH.1, ...), after the whole bundle
// where either holds trust settings (so that the bundle's version stands); at the bundle's blocks,
// one by one, each scanned only as far as its subject; and only then at everything else: the
// other files of the directories and the blocks that the scan could not read. It stops as soon
// as an issuer valid now is in the store; the certificates left unread could only add versions
// of the same name.
class TrustIndex {
 public:
  ~TrustIndex() {
    for (Entry& entry : entries_) {
      X509_NAME_free(entry.decoded_subject);
    }
  }

  void add_locations(const TrustLocations& locations) {
    const std::lock_guard lock(mutex_);
    cert_file_ = locations.cert_file;
    cert_dir_ = locations.cert_dir;
    if (locations.bundle) {
      pending_bundles_.push_back(*locations.bundle);
    } else if (locations.cert_file) {
      unreadable_cert_file_ = true;
    }
    for (const std::string& directory : locations.directories) {
      directories_.push_back({directory});
    }
  }

  // See prepare_trust_store().
  void prepare() {
    const std::lock_guard lock(mutex_);
    open_bundle();
  }

  // The store's get_issuer.
  int find_issuer(X509** issuer, X509_STORE_CTX* context, X509* certificate) {
    const std::lock_guard lock(mutex_);
    X509_STORE* store = X509_STORE_CTX_get0_store(context);
    const WantedName wanted = wanted_name(X509_get_issuer_name(certificate));
    // The store's answer when it is an issuer valid now; else none, and *issuer stays empty.
    const auto answered = [&]() -> std::optional<int> {
      const int found = X509_STORE_CTX_get1_issuer(issuer, context, certificate);
      if (found < 0 || (found == 1 && valid_now(context, *issuer))) {
        return found;
      }
      if (found == 1) {
        X509_free(*issuer);
        *issuer = nullptr;
      }
      return std::nullopt;
    };
    // The bundle's blocks, scanned up to the first that gives the store such an answer.
    const auto scan_bundle = [&]() -> std::optional<int> {
      while (has_unscanned_bundle()) {
        if (scan_next_bundle_block(store, wanted)) {
          if (auto found = answered()) {
            return found;
          }
        }
      }
      return std::nullopt;
    };
    load_known(store, wanted);
    if (auto found = answered()) {
      return *found;
    }
    // Of two equal certificates a store keeps the first. Where the bundle or a hashed file
    // gives trust settings (a rejection), the bundle's version comes first, as in a store that
    // reads the bundle before the directories.
    index_hashed_files(wanted);
    if (bundle_has_trust_settings() || known_match_has_trust_settings(wanted)) {
      if (auto found = scan_bundle()) {
        return *found;
      }
    }
    if (load_known(store, wanted)) {
      if (auto found = answered()) {
        return *found;
      }
    }
    if (auto found = scan_bundle()) {
      return *found;
    }
    if (read_everything(store, wanted)) {
      if (auto found = answered()) {
        return *found;
      }
    }
    return X509_STORE_CTX_get1_issuer(issuer, context, certificate);
  }

  // Brings every trusted certificate of `name` into the store.
  void load_every_certificate_of(X509_STORE* store, const X509_NAME* name) {
    const std::lock_guard lock(mutex_);
    const WantedName wanted = wanted_name(name);
    load_known(store, wanted);
    while (has_unscanned_bundle()) {
      scan_next_bundle_block(store, wanted);
    }
    read_everything(store, wanted);
  }

  // See missing_roots().
  std::optional<std::string> missing_roots() {
    const std::lock_guard lock(mutex_);
    while (has_unscanned_bundle()) {
      scan_next_bundle_block(nullptr, {});
    }
    read_everything(nullptr, {});
    if (unreadable_cert_file_ && bundle_failure_.empty()) {
      // Passed over as unreadable: find out why.
      auto probe = read_small_file(AT_FDCWD, cert_file_->c_str());
      bundle_failure_ = probe ? "not readable" : probe.error().text();
    }
    std::set<std::size_t> files_with_roots;
    for (Entry& entry : entries_) {
      if (usable(entry)) {
        files_with_roots.insert(entry.file);
      }
    }
    const auto gave_roots = [&](const std::set<std::size_t>& files) {
      return std::any_of(files.begin(), files.end(),
                         [&](std::size_t file) { return files_with_roots.contains(file); });
    };
    const bool bundle_gave_roots = gave_roots(bundle_files_);
    // The directories of SSL_CERT_DIR that gave none, when some gave roots.
    std::vector<std::string> empty_directories;
    bool directories_gave_roots = false;
    for (const Directory& directory : directories_) {
      if (gave_roots(directory.files)) {
        directories_gave_roots = true;
      } else if (cert_dir_ && std::find(empty_directories.begin(), empty_directories.end(),
                                        directory.path) == empty_directories.end()) {
        empty_directories.push_back(directory.path);
      }
    }
    if (!directories_gave_roots) {
      empty_directories.clear();
    }
    const bool file_gave_none = cert_file_ && !bundle_gave_roots;
    const bool directories_gave_none = cert_dir_ && !directories_gave_roots;
    const bool any_roots = bundle_gave_roots || directories_gave_roots;
    // Each place the user named that gave nothing is named, even when others gave roots: a
    // mistyped SSL_CERT_FILE beside a working SSL_CERT_DIR, or a mistyped directory beside a
    // working one, explains a missing issuer.
    if (!file_gave_none && !directories_gave_none && empty_directories.empty() && any_roots) {
      return std::nullopt;
    }
    if (bundle_failure_.empty() && !bundle_gave_roots) {
      bundle_failure_ = "no certificate in it";
    }
    std::vector<std::string> places;
    if (file_gave_none) {
      places.push_back("SSL_CERT_FILE " + quote(*cert_file_) + " (" + bundle_failure_ + ")");
    }
    if (directories_gave_none) {
      places.push_back("SSL_CERT_DIR " + quote(*cert_dir_));
    }
    for (const std::string& directory : empty_directories) {
      places.push_back(quote(directory) + " in SSL_CERT_DIR");
    }
    if (!any_roots && !cert_file_ && !cert_dir_) {
      places.emplace_back("the system's default locations");
    } else if (!any_roots && !cert_file_) {
      places.emplace_back("the system's default bundle files");
    } else if (!any_roots && !cert_dir_) {
      places.emplace_back("the system's default certificate directories");
    }
    std::string text = "no trusted roots could be read from " + places[0];
    for (std::size_t i = 1; i < places.size(); ++i) {
      text += " or " + places[i];
    }
    return text;
  }

  TrustStoreReading reading() {
    const std::lock_guard lock(mutex_);
    std::set<std::string> distinct;
    for (Entry& entry : entries_) {
      if (usable(entry)) {
        distinct.insert(*entry.der);
      }
    }
    const bool pending = std::any_of(directories_.begin(), directories_.end(),
                                     [](const Directory& directory) { return !directory.read; });
    return {distinct.size(), directory_files_read_, pending};
  }

 private:
  struct Entry {
    std::string_view block;
    bool trusted_form = false;
    std::size_t file = 0;                // index in files_
    std::optional<std::string> subject;  // the subject's DER, once known
    std::optional<std::uint64_t> key;    // name_match_key(*subject)
    bool scanned = false;                // the cheap scan could read it, or the PEM reader did
    std::optional<std::string> der;      // as the PEM reader decodes it, once asked
    bool der_tried = false;
    X509_NAME* decoded_subject = nullptr;
    bool settled = false;  // brought into the store, or found unusable
  };

  struct Directory {
    std::string path;
    bool read = false;              // every file looked at
    std::set<std::size_t> files{};  // indexes in files_ of those it holds
  };

  // Keeps a file's text for the entries to point into; returns the file's index.
  std::size_t add_file(std::string bytes, FileIdentity identity) {
    const std::size_t file = files_.size();
    files_.push_back(std::make_unique<std::string>(std::move(bytes)));
    file_by_identity_.emplace(identity, file);
    return file;
  }

  // Makes an entry of `block` and, when it matches `wanted`, brings it into the store (nullptr:
  // only indexes). Returns whether the store gained a certificate.
  bool add_entry(PemCertificateBlock block, std::size_t file, X509_STORE* store,
                 const WantedName& wanted) {
    const std::size_t index = entries_.size();
    Entry& entry = entries_.emplace_back();
    entry.block = block.block;
    entry.trusted_form = block.trusted_form;
    entry.file = file;
    // A block met before (a directory's file that the bundle holds too) has the same subject.
    if (const auto same = scanned_blocks_.find(block.block); same != scanned_blocks_.end()) {
      entry.subject = entries_[same->second].subject;
      entry.scanned = true;
      index_entry(index, entries_[same->second].key);
    } else if (auto subject = plain_block_subject(block.block)) {
      entry.subject = std::move(*subject);
      entry.scanned = true;
      index_entry(index, name_match_key(*entry.subject));
      scanned_blocks_.emplace(block.block, index);
    } else {
      unscanned_.push_back(index);
    }
    return store != nullptr && matches(entry, wanted) && load(store, entry);
  }

  // Indexes the entry by `key`, name_match_key() of its subject.
  void index_entry(std::size_t index, std::optional<std::uint64_t> key) {
    Entry& entry = entries_[index];
    entry.key = key;
    if (entry.key) {
      by_key_.emplace(*entry.key, index);
    } else {
      unkeyed_.push_back(index);
    }
  }

  // Whether the entry's subject is the wanted name, as OpenSSL compares names.
  bool matches(Entry& entry, const WantedName& wanted) {
    if (entry.settled || !entry.subject || wanted.name == nullptr) {
      return false;
    }
    if (*entry.subject == wanted.der) {
      return true;
    }
    if (entry.key && wanted.key && *entry.key != *wanted.key) {
      return false;
    }
    if (entry.decoded_subject == nullptr) {
      const auto* cursor = reinterpret_cast<const unsigned char*>(entry.subject->data());
      entry.decoded_subject =
          d2i_X509_NAME(nullptr, &cursor, static_cast<long>(entry.subject->size()));
      ERR_clear_error();
      if (entry.decoded_subject == nullptr) {
        entry.settled = true;
        return false;
      }
    }
    return X509_NAME_cmp(entry.decoded_subject, wanted.name) == 0;
  }

  const std::optional<std::string>& der_of(Entry& entry) {
    if (!entry.der_tried) {
      entry.der_tried = true;
      entry.der = pem_block_der(entry.block);
    }
    return entry.der;
  }

  // Whether the entry holds a certificate that a lookup could use.
  bool usable(Entry& entry) {
    const auto& der = der_of(entry);
    return der && certificate_subject(*der);
  }

  // Brings the entry's certificate into the store, decoding it once; returns whether the store
  // gained it (a certificate read from two places is brought in once).
  bool load(X509_STORE* store, Entry& entry) {
    entry.settled = true;
    const auto& der = der_of(entry);
    if (!der || !loaded_.insert(*der).second) {
      return false;
    }
    const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
    const auto length = static_cast<long>(der->size());
    X509* certificate = entry.trusted_form ? d2i_X509_AUX(nullptr, &cursor, length)
                                           : d2i_X509(nullptr, &cursor, length);
    const bool added = certificate != nullptr && X509_STORE_add_cert(store, certificate) == 1;
    X509_free(certificate);
    ERR_clear_error();
    return added;
  }

  // Brings in the certificates read so far that match `wanted`, the bundle's before the
  // directories' and each in the order read: of two equal certificates (one with trust
  // settings, one without) a store keeps the first, and a store that reads the bundle first
  // keeps the bundle's. Returns whether the store gained one.
  bool load_known(X509_STORE* store, const WantedName& wanted) {
    std::vector<std::size_t> found;
    for_each_known_match(wanted, [&](Entry& entry) {
      found.push_back(static_cast<std::size_t>(&entry - entries_.data()));
    });
    const auto from_directory = [&](std::size_t index) {
      return !bundle_files_.contains(entries_[index].file);
    };
    std::sort(found.begin(), found.end(), [&](std::size_t a, std::size_t b) {
      return std::pair(from_directory(a), a) < std::pair(from_directory(b), b);
    });
    bool gained = false;
    for (const std::size_t index : found) {
      gained = load(store, entries_[index]) || gained;
    }
    return gained;
  }

  // Whether a certificate read so far but not brought in, of the wanted name, has trust settings.
  bool known_match_has_trust_settings(const WantedName& wanted) {
    bool found = false;
    for_each_known_match(wanted, [&](Entry& entry) { found = found || entry.trusted_form; });
    return found;
  }

  // Calls `visit` with each entry read so far and not settled whose subject is the wanted name.
  template <typename Visit>
  void for_each_known_match(const WantedName& wanted, Visit&& visit) {
    if (!wanted.key) {
      for (Entry& entry : entries_) {
        if (matches(entry, wanted)) {
          visit(entry);
        }
      }
      return;
    }
    const auto [first, last] = by_key_.equal_range(*wanted.key);
    for (auto candidate = first; candidate != last; ++candidate) {
      if (matches(entries_[candidate->second], wanted)) {
        visit(entries_[candidate->second]);
      }
    }
    for (const std::size_t index : unkeyed_) {
      if (matches(entries_[index], wanted)) {
        visit(entries_[index]);
      }
    }
  }

  // Reads the file `name` of `directory`, open as `directory_fd`, unless read before under
  // another name (hashed and named links of one root, the bundle itself); counts it as the
  // directory's either way. Returns whether the store gained a certificate. `*open_error` as
  // read_small_file().
  bool read_directory_file(Directory& directory, int directory_fd, const char* name,
                           X509_STORE* store, const WantedName& wanted, int* open_error = nullptr) {
    struct stat status {};
    if (::fstatat(directory_fd, name, &status, 0) != 0) {
      if (open_error != nullptr) {
        *open_error = errno;
      }
      return false;
    }
    if (!S_ISREG(status.st_mode)) {
      return false;
    }
    if (const auto known = file_by_identity_.find({status.st_dev, status.st_ino});
        known != file_by_identity_.end()) {
      directory.files.insert(known->second);
      return false;
    }
    auto contents = read_small_file(directory_fd, name);
    if (!contents) {
      return false;
    }
    ++directory_files_read_;
    const std::size_t file = add_file(std::move(contents->bytes), contents->identity);
    directory.files.insert(file);
    bool gained = false;
    const std::string_view text = *files_[file];
    for (std::size_t position = 0; auto block = next_certificate_block(text, position);) {
      gained = add_entry(*block, file, store, wanted) || gained;
    }
    return gained;
  }

  // Reads and indexes the files that the directories name by the subject hash of `wanted`.
  void index_hashed_files(const WantedName& wanted) {
    if (std::none_of(directories_.begin(), directories_.end(),
                     [](const Directory& directory) { return !directory.read; })) {
      return;
    }
    int hashed = 0;
    const unsigned long hash = X509_NAME_hash_ex(wanted.name, nullptr, nullptr, &hashed);
    ERR_clear_error();
    if (hashed != 1) {
      return;
    }
    char hash_text[9];
    std::snprintf(hash_text, sizeof hash_text, "%08lx", hash & 0xffffffffUL);
    for (std::size_t d = 0; d < directories_.size(); ++d) {
      if (directories_[d].read || !hashes_probed_.insert({d, hash}).second) {
        continue;
      }
      const int directory_fd =
          ::open(directories_[d].path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (directory_fd < 0) {
        continue;
      }
      // HASH.0, HASH.1, ... up to the first that cannot be looked at: one that does not exist,
      // or any at all in a directory that may be listed but not searched (a file after a gap
      // or a broken link is left to the full search).
      for (std::size_t n = 0; n < kMaxDirectoryEntries; ++n) {
        const std::string name = std::string(hash_text) + "." + std::to_string(n);
        int open_error = 0;
        read_directory_file(directories_[d], directory_fd, name.c_str(), nullptr, wanted,
                            &open_error);
        if (open_error != 0) {
          break;
        }
      }
      ::close(directory_fd);
    }
  }

  bool has_unscanned_bundle() const { return bundle_scan_ || !pending_bundles_.empty(); }

  // Opens the next pending bundle, to be scanned unless it was read already as a directory's
  // file. The system's bundle is only searched for trust settings now, its text read when the
  // scan first needs it, which a lookup that a hashed file answers never does; the bundle that
  // SSL_CERT_FILE names is read now, as the lookups will scan it.
  void open_next_bundle() {
    const std::string path = pending_bundles_.front();
    pending_bundles_.erase(pending_bundles_.begin());
    auto bundle = SmallFile::open(AT_FDCWD, path.c_str());
    if (!bundle) {
      bundle_failure_ = bundle.error().text();
      return;
    }
    if (const auto known = file_by_identity_.find(bundle->identity());
        known != file_by_identity_.end()) {
      bundle_files_.insert(known->second);
      return;
    }
    std::size_t trusted_form = std::string_view::npos;
    if (!cert_file_) {
      auto found = bundle->find(kTrustedBegin);
      if (!found) {
        bundle_failure_ = found.error().text();
        return;
      }
      trusted_form = *found;
    }
    const std::size_t file = add_file({}, bundle->identity());
    bundle_files_.insert(file);
    // Before the text is read the scan stands at its start, where the first one is what counts.
    bundle_scan_ = BundleScan{file, 0, trusted_form};
    unread_bundle_.emplace(std::move(*bundle));
    if (cert_file_) {
      read_bundle_text();
    }
  }

  // Reads the text of the bundle being scanned, unless read already; returns whether it is
  // there to scan. A bundle that cannot be read now gives nothing, as one that could not be
  // opened.
  bool read_bundle_text() {
    if (!unread_bundle_) {
      return true;
    }
    auto text = unread_bundle_->read_all();
    const FileIdentity identity = unread_bundle_->identity();
    unread_bundle_.reset();
    const std::size_t file = bundle_scan_->file;
    if (!text) {
      bundle_failure_ = text.error().text();
      bundle_files_.erase(file);
      file_by_identity_.erase(identity);
      bundle_scan_.reset();
      return false;
    }
    *files_[file] = std::move(*text);
    // Found once, so that each lookup need not search the text again.
    const std::string_view whole = *files_[file];
    bundle_scan_->last_trusted_form = std::string_view::npos;
    for (std::size_t at = whole.find(kTrustedBegin); at != std::string_view::npos;
         at = whole.find(kTrustedBegin, at + 1)) {
      bundle_scan_->last_trusted_form = at;
    }
    return true;
  }

  // Opens the bundle to scan, if one is pending and none is open.
  void open_bundle() {
    while (!bundle_scan_ && !pending_bundles_.empty()) {
      open_next_bundle();
    }
  }

  // Whether what is left of the bundle holds certificates with trust settings. Such a bundle's
  // version of a root is brought in before a directory's, so that its settings (a rejection)
  // hold as they do in a store that reads the bundle first.
  bool bundle_has_trust_settings() {
    open_bundle();
    return bundle_scan_ && bundle_scan_->last_trusted_form != std::string_view::npos &&
           bundle_scan_->position <= bundle_scan_->last_trusted_form;
  }

  // Opens the next bundle or indexes its next block; returns whether the store gained a
  // certificate.
  bool scan_next_bundle_block(X509_STORE* store, const WantedName& wanted) {
    if (!bundle_scan_) {
      open_next_bundle();
      return false;
    }
    if (!read_bundle_text()) {
      return false;
    }
    const std::string_view text = *files_[bundle_scan_->file];
    auto block = next_certificate_block(text, bundle_scan_->position);
    if (!block) {
      bundle_scan_.reset();
      return false;
    }
    return add_entry(*block, bundle_scan_->file, store, wanted);
  }

  // Reads every file of the directories not read yet and decodes every block that the scan
  // could not read; returns whether the store gained a certificate.
  bool read_everything(X509_STORE* store, const WantedName& wanted) {
    for (Directory& directory : directories_) {
      if (directory.read) {
        continue;
      }
      directory.read = true;
      DIR* listing = ::opendir(directory.path.c_str());
      if (listing == nullptr) {
        continue;
      }
      const int directory_fd = ::dirfd(listing);
      const NameList names = names_to_read(listing);
      for (const std::size_t start : names.starts) {
        read_directory_file(directory, directory_fd, names.text.c_str() + start, nullptr, wanted);
      }
      ::closedir(listing);
    }
    for (const std::size_t index : unscanned_) {
      Entry& entry = entries_[index];
      const auto& der = der_of(entry);
      const auto subject = der ? certificate_subject(*der) : std::nullopt;
      if (!subject) {
        entry.settled = true;
        continue;
      }
      entry.subject.emplace(*subject);
      entry.scanned = true;
      index_entry(index, name_match_key(*entry.subject));
    }
    unscanned_.clear();
    // Indexed first and brought in only now, in load_known()'s order.
    return store != nullptr && load_known(store, wanted);
  }

  // Hashes a PEM block by its length and its last bytes, which hold the end of the signature:
  // enough to tell certificates apart without hashing all of each.
  struct BlockEndHash {
    std::size_t operator()(std::string_view block) const noexcept {
      constexpr std::size_t kEndBytes = 128;
      const std::size_t from = block.size() > kEndBytes ? block.size() - kEndBytes : 0;
      return std::hash<std::string_view>{}(block.substr(from)) ^ block.size();
    }
  };

  struct BundleScan {
    std::size_t file = 0;
    std::size_t position = 0;
    // Where its last trusted form begins; before its text is read, where the first one does.
    std::size_t last_trusted_form = std::string_view::npos;
  };

  static constexpr char kTrustedBegin[] = "-----BEGIN TRUSTED CERTIFICATE-----";

  std::mutex mutex_;
  std::vector<std::unique_ptr<std::string>> files_;  // the texts the entries point into
  std::map<FileIdentity, std::size_t> file_by_identity_;
  std::vector<Entry> entries_;
  std::unordered_multimap<std::uint64_t, std::size_t> by_key_;
  std::vector<std::size_t> unkeyed_;  // entries whose subject gives no key
  std::unordered_map<std::string_view, std::size_t, BlockEndHash> scanned_blocks_;  // by text
  std::vector<std::size_t> unscanned_;  // entries the cheap scan could not read
  std::set<std::string> loaded_;        // DER of the certificates brought into the store
  std::vector<std::string> pending_bundles_;
  std::optional<BundleScan> bundle_scan_;
  // The bundle of bundle_scan_ until its text is read: kept open, so that the text read is that
  // of the file searched for trust settings.
  std::optional<SmallFile> unread_bundle_;
  std::vector<Directory> directories_;
  std::set<std::pair<std::size_t, unsigned long>> hashes_probed_;  // directory, hash
  std::size_t directory_files_read_ = 0;
  // What each kind of place gave, for missing_roots().
  std::optional<std::string> cert_file_;
  std::optional<std::string> cert_dir_;
  bool unreadable_cert_file_ = false;  // SSL_CERT_FILE passed over as unreadable
  std::set<std::size_t> bundle_files_;
  std::string bundle_failure_;  // why the bundle could not be read
};

void free_index(void*, void* index, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<TrustIndex*>(index);
}

int index_slot() {
  static const int slot =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509_STORE, 0, nullptr, nullptr, nullptr, free_index);
  return slot;
}

TrustIndex* index_of(X509_STORE* store) {
  return static_cast<TrustIndex*>(X509_STORE_get_ex_data(store, index_slot()));
}

int get_issuer(X509** issuer, X509_STORE_CTX* context, X509* certificate) {
  if (TrustIndex* index = index_of(X509_STORE_CTX_get0_store(context))) {
    return index->find_issuer(issuer, context, certificate);
  }
  return X509_STORE_CTX_get1_issuer(issuer, context, certificate);
}

// Used for partial chains and DANE, which want every certificate of a name: no shortcut here.
STACK_OF(X509) * lookup_certificates(X509_STORE_CTX* context, const X509_NAME* name) {
  X509_STORE* store = X509_STORE_CTX_get0_store(context);
  if (TrustIndex* index = index_of(store)) {
    index->load_every_certificate_of(store, name);
  }
  return X509_STORE_CTX_get1_certs(context, name);
}

}  // namespace

Result<void> load_trust_store(X509_STORE* store, const TrustLocations& locations) {
  TrustIndex* index = index_of(store);
  if (index == nullptr) {
    index = new TrustIndex();
    if (index_slot() < 0 || X509_STORE_set_ex_data(store, index_slot(), index) != 1) {
      delete index;
      return fail(ErrorKind::kTls, "tls: loading trusted certificates: out of memory");
    }
    X509_STORE_set_get_issuer(store, get_issuer);
    X509_STORE_set_lookup_certs(store, lookup_certificates);
  }
  index->add_locations(locations);
  return {};
}

void X509StoreFree::operator()(X509_STORE* store) const {
  X509_STORE_free(store);
}

Result<TrustStore> make_trust_store(const TrustLocations& locations) {
  init_openssl();
  TrustStore store(X509_STORE_new());
  if (!store) {
    return fail(ErrorKind::kTls, "tls: loading trusted certificates: out of memory");
  }
  if (auto loaded = load_trust_store(store.get(), locations); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  return store;
}

std::optional<std::string> missing_roots(X509_STORE* store) {
  TrustIndex* index = index_of(store);
  return index == nullptr ? std::nullopt : index->missing_roots();
}

void prepare_trust_store(X509_STORE* store) {
  if (TrustIndex* index = index_of(store)) {
    index->prepare();
  }
  // Verification converts times, and the C library reads the time zone (/etc/localtime) at its
  // first conversion, even one to UTC: done now instead.
  ::tzset();
}

TrustStoreReading trust_store_reading(X509_STORE* store) {
  TrustIndex* index = index_of(store);
  return index == nullptr ? TrustStoreReading{} : index->reading();
}

}  // namespace httpc
