#include "httpc/stream/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <unordered_set>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace httpc {

TrustLocations choose_trust_locations(const char* cert_file, const char* cert_dir,
                                      const std::function<bool(const std::string&)>& is_readable) {
  TrustLocations locations;
  std::vector<std::string> candidates;
  if (cert_file != nullptr && *cert_file != '\0') {
    candidates.emplace_back(cert_file);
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
// of at most kMaxCertificateFileBytes.
std::optional<std::string> read_small_file(int directory_fd, const char* name) {
  const int fd = ::openat(directory_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return std::nullopt;
  }
  std::optional<std::string> contents;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<std::size_t>(status.st_size) <= kMaxCertificateFileBytes) {
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    contents = std::move(bytes);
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

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

class StoreLoader {
 public:
  explicit StoreLoader(X509_STORE* store) : store_(store) {}

  Result<void> add_bundle(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
      files_seen_.insert({status.st_dev, status.st_ino});
    }
    if (auto contents = read_small_file(AT_FDCWD, path.c_str())) {
      return add_certificates(*contents);
    }
    return {};
  }

  Result<void> add_directory(const std::string& path) {
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) {
      return {};
    }
    const int directory_fd = ::dirfd(directory);
    Result<void> outcome;
    std::size_t entries = 0;
    while (const dirent* entry = ::readdir(directory)) {
      if (++entries > kMaxDirectoryEntries) {
        break;
      }
      if (entry->d_name[0] == '.') {
        continue;
      }
      // A file reached under several names (the hashed links and the named links of one root)
      // or the bundle itself is read once.
      struct stat status {};
      if (::fstatat(directory_fd, entry->d_name, &status, 0) != 0 || !S_ISREG(status.st_mode) ||
          !files_seen_.insert({status.st_dev, status.st_ino}).second) {
        continue;
      }
      if (auto contents = read_small_file(directory_fd, entry->d_name)) {
        outcome = add_certificates(*contents);
        if (!outcome) {
          break;
        }
      }
    }
    ::closedir(directory);
    return outcome;
  }

  std::size_t count() const { return blocks_seen_.size(); }

 private:
  // Adds the certificates of PEM `text`; a block already read elsewhere, byte for byte (the
  // directories mostly hold the bundle's roots once more), is not parsed again.
  Result<void> add_certificates(std::string_view text) {
    Result<void> outcome;
    for_each_certificate_block(text, [&](std::string_view block) {
      if (!outcome || blocks_seen_.contains(block)) {
        return;
      }
      BIO* memory = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
      if (memory == nullptr) {
        outcome = fail(ErrorKind::kTls, "tls: loading trusted certificates: out of memory");
        return;
      }
      X509* certificate = PEM_read_bio_X509_AUX(memory, nullptr, nullptr, nullptr);
      BIO_free(memory);
      if (certificate == nullptr) {
        ERR_clear_error();  // a damaged block does not spoil the others
        return;
      }
      const int added = X509_STORE_add_cert(store_, certificate);
      X509_free(certificate);
      ERR_clear_error();
      if (added == 1) {
        blocks_seen_.emplace(block);
      }
    });
    return outcome;
  }

  X509_STORE* store_;
  std::set<std::pair<dev_t, ino_t>> files_seen_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> blocks_seen_;
};

}  // namespace

Result<std::size_t> load_trust_store(X509_STORE* store, const TrustLocations& locations) {
  StoreLoader loader(store);
  if (locations.bundle) {
    if (auto added = loader.add_bundle(*locations.bundle); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  for (const std::string& directory : locations.directories) {
    if (auto added = loader.add_directory(directory); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  return loader.count();
}

}  // namespace httpc
