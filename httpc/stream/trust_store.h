#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "httpc/base/error.h"

namespace httpc {

// The usual places of the system's bundle of trusted roots, in the order they are tried.
inline constexpr std::string_view kDefaultBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
// The usual directories of single trusted roots.
inline constexpr std::string_view kDefaultCertificateDirectories[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};
// A bundle or certificate file larger than this is not read.
inline constexpr std::size_t kMaxCertificateFileBytes = 16 * 1024 * 1024;
// A question about a file's text that needs no copy of it (whether a bundle holds trust
// settings) reads it in chunks of this many bytes.
inline constexpr std::size_t kTrustStoreReadChunkBytes = 16 * 1024;
// At most this many entries of one certificate directory are looked at.
inline constexpr std::size_t kMaxDirectoryEntries = 100'000;

// Where the trusted roots come from: the bundle (if any) and the directories.
struct TrustLocations {
  std::optional<std::string> bundle;
  std::vector<std::string> directories;
  // The values of SSL_CERT_FILE and SSL_CERT_DIR that chose them; nullopt where the system's
  // defaults are in force. An error names these as the places where no root could be read.
  std::optional<std::string> cert_file{};
  std::optional<std::string> cert_dir{};

  bool operator==(const TrustLocations&) const = default;
};

// The locations in force given the values of SSL_CERT_FILE and SSL_CERT_DIR (nullptr when unset):
// a non-empty SSL_CERT_FILE is the only bundle candidate, else the default bundle files; the
// bundle is the first candidate that `is_readable`, or none. A non-empty SSL_CERT_DIR is a
// colon-separated list (empty items skipped) that replaces the default directories.
TrustLocations choose_trust_locations(const char* cert_file, const char* cert_dir,
                                      const std::function<bool(const std::string&)>& is_readable);

// choose_trust_locations() for this process's environment and file system.
TrustLocations trust_locations_from_environment();

// Makes `store` trust the certificates of `locations.bundle` and of every regular file in the
// directories (any file name; files without PEM certificates add nothing; unreadable
// directories are skipped). Nothing is read now: a verification that looks for an issuer reads
// what it needs, the directories' files named by the issuer's subject hash first (after the
// bundle where either holds trust settings), then the bundle up to the issuer, then everything else
// only when those gave no issuer valid now. The
// store keeps the certificates it decodes; its get_issuer and lookup_certs functions are ours.
// Fails only when memory runs out.
Result<void> load_trust_store(X509_STORE* store, const TrustLocations& locations);

struct X509StoreFree {
  void operator()(X509_STORE* store) const;
};
using TrustStore = std::unique_ptr<X509_STORE, X509StoreFree>;

// A new store that trusts the roots of `locations` (see load_trust_store), read once for every
// TLS context of a run to share. Fails only when memory runs out.
Result<TrustStore> make_trust_store(const TrustLocations& locations);

// Does now, once, what any verification against `store` would do first whatever the name:
// opening the bundle and finding whether it holds trust settings, reading the time zone. A
// handshake calls it while it waits for the server's first flight. What goes wrong shows where it
// would have without it.
void prepare_trust_store(X509_STORE* store);

// When a place that SSL_CERT_FILE or SSL_CERT_DIR named gave no trusted root, or no place gave
// any, says so and names those places, e.g. `no trusted roots could be read from SSL_CERT_FILE
// "/etc/roots" (is a directory)`; else nullopt. A verification that found no issuer is
// explained better by this than by the missing issuer: it shows a mistyped variable even where
// other places gave roots. Reads everything not read yet, so that the answer is final.
std::optional<std::string> missing_roots(X509_STORE* store);

// How much of a store's trusted certificates has been read so far.
struct TrustStoreReading {
  std::size_t certificates = 0;  // distinct usable certificates among those read
  std::size_t directory_files_read = 0;
  bool directories_pending = false;  // some directory is still unread
};
TrustStoreReading trust_store_reading(X509_STORE* store);

}  // namespace httpc
