#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace httpc::testing {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertificatePtr = std::unique_ptr<X509, CertificateDeleter>;

struct Credential {
  KeyPtr key;
  CertificatePtr certificate;
};

// The subject alternative names and validity of a leaf certificate to issue.
struct LeafOptions {
  std::string names = "DNS:localhost";  // X.509 v3 config syntax, e.g. "DNS:a.test,IP:127.0.0.1"
  long valid_from_days = -1;            // relative to now
  long valid_until_days = 30;
};

// A certificate authority made up for a test: a P-256 key and a self-signed CA certificate.
class TestAuthority {
 public:
  explicit TestAuthority(const std::string& common_name = "httpc test authority");

  // The same name and key in a new self-signed certificate valid over the given days (relative
  // to now): a root re-issued, or one that has expired.
  TestAuthority reissued(long valid_from_days, long valid_until_days) const;
  // The same name and key in a new certificate whose end of validity is no time at all.
  TestAuthority reissued_with_unreadable_end() const;

  Credential issue(const LeafOptions& options) const;
  std::string certificate_pem() const;

 private:
  TestAuthority(const std::string& common_name, KeyPtr key, long valid_from_days,
                long valid_until_days);

  std::string common_name_;
  Credential self_;
};

std::string pem_of(const X509* certificate);

// A line of 64 base64 characters that decodes to the start of a certificate up to its subject
// (CN=fake): put before a certificate's own lines, it shows whether a reader takes it for data.
std::string other_certificate_start_line();

// A temporary directory, removed with its files when the object goes.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return path_; }
  // Writes `contents` to `name` in the directory and returns the file's path.
  std::string write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

// Sets an environment variable for the object's lifetime (the earlier value comes back).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A backlog for LoopbackListener that binds without listening: the port stays taken, and every
// connection to it is refused.
inline constexpr int kRefuseConnections = -1;

// A listening TCP socket on a loopback address (IPv4 or IPv6 literal), by default on an ephemeral
// port; closed on destruction. valid() is false when the address or port could not be had.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16, const std::string& address = "127.0.0.1",
                            std::uint16_t port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool valid() const { return port_ != 0; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // Fills the queue of pending connections (give backlog 0) so that the kernel drops further
  // connection requests: a connect to this listener then hangs.
  void stall();
  // Accepts one connection, waiting at most `timeout_ms`; -1 when none came.
  int accept_one(int timeout_ms = 60'000) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_storage address_{};
  socklen_t address_length_ = 0;
  std::vector<int> fillers_;
};

// A TCP server on 127.0.0.1 for one connection: it sends `prefix` at once, then `trickle` one byte
// at a time with `pause` between bytes, never reading, and closes once all is sent or the client
// has gone. A peer that keeps a set-up step alive without ever finishing it. The destructor stops
// it at the next byte and joins it.
class TricklingServer {
 public:
  TricklingServer(std::string prefix, std::string trickle, std::chrono::milliseconds pause);
  ~TricklingServer();
  TricklingServer(const TricklingServer&) = delete;
  TricklingServer& operator=(const TricklingServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // Bytes of `trickle` sent so far.
  std::size_t trickled() const { return trickled_.load(); }

 private:
  LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> trickled_{0};
  std::thread thread_;
};

// Closes `fd` so that the peer sees a reset (RST) rather than an orderly close.
void close_with_reset(int fd);

// A TLS server on 127.0.0.1 that serves one connection on its own thread: after a successful
// handshake it runs `session` with the connection (the session owns the socket's closing).
// Socket waits are bounded (60 s); the destructor joins the thread.
class TlsTestServer {
 public:
  using Session = std::function<void(SSL* ssl, int fd)>;

  TlsTestServer(const Credential& credential, Session session,
                std::vector<std::string> alpn = {"http/1.1"});
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }

 private:
  LoopbackListener listener_;
  SSL_CTX* context_ = nullptr;
  std::vector<unsigned char> alpn_wire_;
  std::thread thread_;
};

}  // namespace httpc::testing
