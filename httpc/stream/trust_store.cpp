#include "httpc/stream/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/errno_text.h"
#include "httpc/base/text.h"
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

// Reads the file `name` relative to `directory_fd` (AT_FDCWD for a path), if it is a regular file
// of at most kMaxCertificateFileBytes; else the error says why not ("is a directory"). Opened
// without blocking and never read unless regular, so a FIFO or a device costs no wait.
Result<std::string> read_small_file(int directory_fd, const char* name) {
  const int fd = ::openat(directory_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return fail(ErrorKind::kIo, common::errno_text(errno));
  }
  Result<std::string> contents = fail(ErrorKind::kIo, "not a regular file");
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    contents = fail(ErrorKind::kIo, common::errno_text(errno));
  } else if (S_ISDIR(status.st_mode)) {
    contents = fail(ErrorKind::kIo, "is a directory");
  } else if (S_ISREG(status.st_mode) &&
             static_cast<std::size_t>(status.st_size) > kMaxCertificateFileBytes) {
    contents = fail(ErrorKind::kIo,
                    "larger than " + std::to_string(kMaxCertificateFileBytes >> 20) + " MiB");
  } else if (S_ISREG(status.st_mode)) {
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    int read_error = 0;
    while (filled < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        read_error = errno;
      }
      if (got <= 0) {
        break;
      }
      filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    if (read_error != 0) {
      contents = fail(ErrorKind::kIo, common::errno_text(read_error));
    } else {
      contents = std::move(bytes);
    }
  }
  ::close(fd);
  return contents;
}

bool is_certificate_label(std::string_view label) {
  return label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE";
}

// Calls `visit` with each PEM certificate block of `text`, markers included.
template <typename Visit>
void for_each_certificate_block(std::string_view text, Visit&& visit) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t position = 0;
  while (true) {
    const std::size_t begin = text.find(kBegin, position);
    if (begin == std::string_view::npos) {
      return;
    }
    const std::size_t label_start = begin + kBegin.size();
    const std::size_t label_end = text.find(kDashes, label_start);
    if (label_end == std::string_view::npos) {
      return;
    }
    const std::string_view label = text.substr(label_start, label_end - label_start);
    const std::string end_marker = "-----END " + std::string(label) + "-----";
    const std::size_t end = text.find(end_marker, label_end);
    if (end == std::string_view::npos) {
      return;
    }
    position = end + end_marker.size();
    if (is_certificate_label(label)) {
      visit(text.substr(begin, position - begin));
    }
  }
}

// The DER bytes of a certificate's subject name, found without decoding the certificate
// (RFC 5280 section 4.1: Certificate, TBSCertificate, [0] version, serial, signature algorithm,
// issuer, validity, subject).
std::optional<std::string_view> subject_of(std::string_view der) {
  struct Element {
    unsigned char tag;
    std::string_view whole;
    std::string_view content;
  };
  const auto next = [](std::string_view& input) -> std::optional<Element> {
    if (input.size() < 2) {
      return std::nullopt;
    }
    const auto tag = static_cast<unsigned char>(input[0]);
    std::size_t length = static_cast<unsigned char>(input[1]);
    std::size_t header = 2;
    if (length >= 0x80) {
      const std::size_t length_bytes = length & 0x7f;
      if (length_bytes == 0 || length_bytes > 4 || input.size() < 2 + length_bytes) {
        return std::nullopt;
      }
      length = 0;
      for (std::size_t i = 0; i < length_bytes; ++i) {
        length = (length << 8) | static_cast<unsigned char>(input[2 + i]);
      }
      header += length_bytes;
    }
    if (input.size() - header < length) {
      return std::nullopt;
    }
    Element element{tag, input.substr(0, header + length), input.substr(header, length)};
    input.remove_prefix(header + length);
    return element;
  };
  constexpr unsigned char kSequence = 0x30;
  constexpr unsigned char kExplicitVersion = 0xa0;
  auto certificate = next(der);
  if (!certificate || certificate->tag != kSequence) {
    return std::nullopt;
  }
  auto tbs = next(certificate->content);
  if (!tbs || tbs->tag != kSequence) {
    return std::nullopt;
  }
  std::string_view fields = tbs->content;
  if (!fields.empty() && static_cast<unsigned char>(fields[0]) == kExplicitVersion &&
      !next(fields)) {
    return std::nullopt;
  }
  for (int skipped = 0; skipped < 4; ++skipped) {  // serial, signature, issuer, validity
    if (!next(fields)) {
      return std::nullopt;
    }
  }
  auto subject = next(fields);
  if (!subject || subject->tag != kSequence) {
    return std::nullopt;
  }
  return subject->whole;
}

// Hands each PEM certificate block of `text` to `add` as DER, with whether it is in the trusted
// form ("TRUSTED CERTIFICATE": trust settings follow the certificate).
template <typename Add>
void decode_certificates(std::string_view text, Add&& add) {
  for_each_certificate_block(text, [&](std::string_view block) {
    BIO* memory = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // A damaged block is skipped and does not spoil the others.
    if (memory != nullptr && PEM_read_bio(memory, &label, &header, &data, &length) == 1) {
      add(std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)),
          std::string_view(label) == "TRUSTED CERTIFICATE");
    }
    OPENSSL_free(label);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(memory);
    ERR_clear_error();
  });
}

// The trusted certificates of one X509_STORE, kept undecoded until a verification asks for a
// subject: decoding a certificate is costly with OpenSSL 3 (its key goes through the provider
// decoders), and a handshake needs one or two of the ~140 roots of a system bundle. The
// directories are read only when a lookup finds no issuer among what the bundle gave: on a
// Debian-like system they hold the bundle's roots again, one file each, and reading them cost
// more than the rest of a small fetch.
class TrustIndex {
 public:
  // Notes which variables chose the locations, for missing_roots().
  void name_locations(const TrustLocations& locations) {
    const std::lock_guard lock(mutex_);
    cert_file_ = locations.cert_file;
    cert_dir_ = locations.cert_dir;
  }

  // Reads the bundle now; returns how many new certificates it gave.
  std::size_t read_bundle(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const std::size_t before = entries_.size();
    if (auto contents = read_small_file(AT_FDCWD, path.c_str())) {
      const std::size_t usable = add_certificates(*contents);
      bundle_certificates_ += usable;
      if (bundle_certificates_ == 0) {
        bundle_failure_ = "no certificate in it";
      }
      if (struct stat status{}; ::stat(path.c_str(), &status) == 0) {
        usable_by_file_.insert({{status.st_dev, status.st_ino}, usable});
      }
    } else {
      bundle_failure_ = contents.error().text();
    }
    return entries_.size() - before;
  }

  // Notes why the bundle that SSL_CERT_FILE names is not read at all.
  void note_unreadable_bundle(std::string why) {
    const std::lock_guard lock(mutex_);
    bundle_failure_ = std::move(why);
  }

  void defer_directories(const std::vector<std::string>& directories) {
    const std::lock_guard lock(mutex_);
    pending_directories_.insert(pending_directories_.end(), directories.begin(), directories.end());
  }

  bool has_pending_directories() const {
    const std::lock_guard lock(mutex_);
    return !pending_directories_.empty();
  }

  // Reads every directory not read yet.
  void read_pending_directories() {
    const std::lock_guard lock(mutex_);
    for (const std::string& directory : pending_directories_) {
      read_directory(directory);
    }
    pending_directories_.clear();
  }

  // See missing_roots(). The directories must have been read.
  std::optional<std::string> missing_roots() const {
    const std::lock_guard lock(mutex_);
    const bool file_gave_none = cert_file_ && bundle_certificates_ == 0;
    const bool directories_gave_none = cert_dir_ && directory_certificates_ == 0;
    // A place the user named that gave roots makes a missing issuer the likelier cause.
    const bool every_named_place_gave_none = (cert_file_ || cert_dir_) &&
                                             (!cert_file_ || file_gave_none) &&
                                             (!cert_dir_ || directories_gave_none);
    if (!every_named_place_gave_none && !entries_.empty()) {
      return std::nullopt;
    }
    std::vector<std::string> places;
    if (file_gave_none) {
      places.push_back("SSL_CERT_FILE " + quote(*cert_file_) +
                       (bundle_failure_.empty() ? "" : " (" + bundle_failure_ + ")"));
    }
    if (directories_gave_none) {
      places.push_back("SSL_CERT_DIR " + quote(*cert_dir_));
    }
    if (entries_.empty() && !cert_file_ && !cert_dir_) {
      places.emplace_back("the system's default locations");
    } else if (entries_.empty() && !cert_file_) {
      places.emplace_back("the system's default bundle files");
    } else if (entries_.empty() && !cert_dir_) {
      places.emplace_back("the system's default certificate directories");
    }
    std::string text = "no trusted roots could be read from " + places[0];
    for (std::size_t i = 1; i < places.size(); ++i) {
      text += " or " + places[i];
    }
    return text;
  }

  TrustStoreReading reading() const {
    const std::lock_guard lock(mutex_);
    return {entries_.size(), directory_files_read_, !pending_directories_.empty()};
  }

  // Puts into `store` every certificate read so far whose subject is `name` (all of them: a root
  // may exist in several versions under one name), decoding each once.
  void load_subject(X509_STORE* store, const X509_NAME* name) {
    const std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
      if (entry.settled) {
        continue;
      }
      if (entry.subject == nullptr) {
        const auto* cursor = reinterpret_cast<const unsigned char*>(entry.subject_der.data());
        entry.subject =
            d2i_X509_NAME(nullptr, &cursor, static_cast<long>(entry.subject_der.size()));
        if (entry.subject == nullptr) {
          entry.settled = true;
          ERR_clear_error();
          continue;
        }
      }
      if (X509_NAME_cmp(entry.subject, name) != 0) {
        continue;
      }
      entry.settled = true;
      const auto* cursor = reinterpret_cast<const unsigned char*>(entry.der.data());
      const auto length = static_cast<long>(entry.der.size());
      X509* certificate = entry.trusted_form ? d2i_X509_AUX(nullptr, &cursor, length)
                                             : d2i_X509(nullptr, &cursor, length);
      if (certificate != nullptr) {
        X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
      }
      ERR_clear_error();
    }
  }

  ~TrustIndex() {
    for (Entry& entry : entries_) {
      X509_NAME_free(entry.subject);
    }
  }

 private:
  struct Entry {
    std::string der;
    std::string subject_der;
    bool trusted_form = false;     // "TRUSTED CERTIFICATE": trust settings follow the certificate
    X509_NAME* subject = nullptr;  // decoded on the first lookup
    bool settled = false;          // decoded into the store, or found unusable
  };

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  void read_directory(const std::string& path) {
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) {
      return;
    }
    const int directory_fd = ::dirfd(directory);
    std::size_t entries = 0;
    while (const dirent* entry = ::readdir(directory)) {
      if (++entries > kMaxDirectoryEntries) {
        break;
      }
      if (entry->d_name[0] == '.') {
        continue;
      }
      // A file reached under several names (the hashed links and the named links of one root)
      // or the bundle itself is read once; its roots still count as given by this directory.
      struct stat status {};
      if (::fstatat(directory_fd, entry->d_name, &status, 0) != 0 || !S_ISREG(status.st_mode)) {
        continue;
      }
      const std::pair file{status.st_dev, status.st_ino};
      if (const auto seen = usable_by_file_.find(file); seen != usable_by_file_.end()) {
        directory_certificates_ += seen->second;
        continue;
      }
      if (auto contents = read_small_file(directory_fd, entry->d_name)) {
        ++directory_files_read_;
        const std::size_t usable = add_certificates(*contents);
        directory_certificates_ += usable;
        usable_by_file_.insert({file, usable});
      }
    }
    ::closedir(directory);
  }

  // Adds the certificates of `text` not known yet; returns how many usable ones it holds, the
  // known ones included.
  std::size_t add_certificates(std::string_view text) {
    std::size_t usable = 0;
    decode_certificates(text, [&](std::string der, bool trusted_form) {
      if (ders_.contains(der)) {
        ++usable;
        return;
      }
      auto subject = subject_of(der);
      if (!subject) {
        return;
      }
      ++usable;
      Entry entry;
      entry.subject_der.assign(*subject);
      entry.der = der;
      entry.trusted_form = trusted_form;
      entries_.push_back(std::move(entry));
      ders_.insert(std::move(der));
    });
    return usable;
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> ders_;
  // Usable certificates of each file read, by device and inode.
  std::map<std::pair<dev_t, ino_t>, std::size_t> usable_by_file_;
  std::vector<std::string> pending_directories_;
  std::size_t directory_files_read_ = 0;
  // What each kind of place gave, for missing_roots().
  std::optional<std::string> cert_file_;
  std::optional<std::string> cert_dir_;
  std::size_t bundle_certificates_ = 0;  // usable ones, known before or not
  std::size_t directory_certificates_ = 0;
  std::string bundle_failure_;  // why the bundle gave no certificate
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

// Whether `certificate` is valid at the verification's time: OpenSSL's own issuer lookup prefers
// such a candidate, so one that is out of date does not spare reading the directories.
bool valid_now(X509_STORE_CTX* context, const X509* certificate) {
  return X509_cmp_timeframe(X509_STORE_CTX_get0_param(context), X509_get0_notBefore(certificate),
                            X509_get0_notAfter(certificate)) == 0;
}

// The store's lookups, which first bring the certificates of the wanted subject into the store.
int get_issuer(X509** issuer, X509_STORE_CTX* context, X509* certificate) {
  X509_STORE* store = X509_STORE_CTX_get0_store(context);
  TrustIndex* index = index_of(store);
  if (index == nullptr) {
    return X509_STORE_CTX_get1_issuer(issuer, context, certificate);
  }
  const X509_NAME* name = X509_get_issuer_name(certificate);
  index->load_subject(store, name);
  const int found = X509_STORE_CTX_get1_issuer(issuer, context, certificate);
  if (found < 0 || !index->has_pending_directories() ||
      (found == 1 && valid_now(context, *issuer))) {
    return found;
  }
  // The directories may hold the issuer (or a version of it in date): all candidates must be on
  // offer, so read them and ask again.
  if (found == 1) {
    X509_free(*issuer);
    *issuer = nullptr;
  }
  index->read_pending_directories();
  index->load_subject(store, name);
  return X509_STORE_CTX_get1_issuer(issuer, context, certificate);
}

// Used for partial chains and DANE, which want every certificate of a name: no shortcut here.
STACK_OF(X509) * lookup_certificates(X509_STORE_CTX* context, const X509_NAME* name) {
  X509_STORE* store = X509_STORE_CTX_get0_store(context);
  if (TrustIndex* index = index_of(store)) {
    index->read_pending_directories();
    index->load_subject(store, name);
  }
  return X509_STORE_CTX_get1_certs(context, name);
}

}  // namespace

Result<std::size_t> load_trust_store(X509_STORE* store, const TrustLocations& locations) {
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
  index->name_locations(locations);
  std::size_t from_bundle = 0;
  if (locations.bundle) {
    from_bundle = index->read_bundle(*locations.bundle);
  } else if (locations.cert_file) {
    // Passed over as unreadable: find out why for missing_roots().
    auto probe = read_small_file(AT_FDCWD, locations.cert_file->c_str());
    index->note_unreadable_bundle(probe ? "not readable" : probe.error().text());
  }
  index->defer_directories(locations.directories);
  return from_bundle;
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
  if (index == nullptr) {
    return std::nullopt;
  }
  index->read_pending_directories();
  return index->missing_roots();
}

TrustStoreReading trust_store_reading(X509_STORE* store) {
  const TrustIndex* index = index_of(store);
  return index == nullptr ? TrustStoreReading{} : index->reading();
}

}  // namespace httpc
