/*
 * Makes certificates in memory and runs small loopback servers, so that client code can be tested
 * against chosen chains, timings and failures. An authority signs itself and then signs leaves; a
 * leaf's key and certificate go into a TLS server, while the authority's PEM text can be handed to
 * whatever must trust it. Both servers accept through the same listener and serve a single
 * connection on a background thread that their destructors join. Failures in setting up
 * directories and sockets show as an empty path or a zero port, not as exceptions.
 */
#include "tests/unit/stream/tls_test_pki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace httpc::testing {

namespace {

// Bounds every blocking socket wait of the test servers: long enough that only a hang meets it,
// whatever the machine's load.
constexpr int kServerWaitSeconds = 60;

KeyPtr make_key() {
  return KeyPtr(EVP_EC_gen("P-256"));
}

// `value` is in OpenSSL's config syntax. The context carries both certificates because some values
// are computed: "hash" reads the subject's public key and "keyid" reads the issuer's subject key
// identifier, so each must be in place before the call.
void add_extension(X509* certificate, const X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, const_cast<X509*>(issuer), certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  // X509_add_ext appends (-1) a copy of the extension, which is why the original is freed here.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// The result has no issuer, extensions or signature yet; callers add these and sign last. Days are
// relative to now and may be negative: -1 becomes -86400 seconds, a start of validity one day ago.
CertificatePtr make_certificate(EVP_PKEY* key, const std::string& common_name, long from_days,
                                long until_days) {
  CertificatePtr certificate(X509_new());
  // Versions are encoded from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  // The counter is shared by every authority in the process, so no two certificates get the same
  // serial; the first gets 2. It is a plain static, so certificates must not be made from several
  // threads at once.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), until_days * 86400);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return certificate;
}

}  // namespace

TestAuthority::TestAuthority(const std::string& common_name)
    : TestAuthority(common_name, make_key(), -1, 365) {}

TestAuthority::TestAuthority(const std::string& common_name, KeyPtr key, long valid_from_days,
                             long valid_until_days)
    : common_name_(common_name) {
  self_.key = std::move(key);
  self_.certificate =
      make_certificate(self_.key.get(), common_name, valid_from_days, valid_until_days);
  X509* certificate = self_.certificate.get();
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  add_extension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issued leaves copy this identifier into their authority key identifier, so it has to exist
  // before issue() runs.
  add_extension(certificate, certificate, NID_subject_key_identifier, "hash");
  // The signature covers the names, validity and extensions set above, so it comes after them all.
  X509_sign(certificate, self_.key.get(), EVP_sha256());
}

TestAuthority TestAuthority::reissued(long valid_from_days, long valid_until_days) const {
  // Two KeyPtr objects will hold the same raw key, and each frees one reference; without the extra
  // one the second destructor would free it again. Sharing the key lets leaves signed by either
  // certificate verify against the other's public key.
  EVP_PKEY_up_ref(self_.key.get());
  return TestAuthority(common_name_, KeyPtr(self_.key.get()), valid_from_days, valid_until_days);
}

TestAuthority TestAuthority::reissued_with_unreadable_end() const {
  TestAuthority copy = reissued(-1, 365);
  X509* certificate = copy.self_.certificate.get();
  // Replaces the 7 content bytes in place inside the certificate. That changes signed data, so the
  // copy is signed again below and only the date is at fault, not the signature.
  ASN1_STRING_set(X509_getm_notAfter(certificate), "garbage", 7);
  X509_sign(certificate, copy.self_.key.get(), EVP_sha256());
  return copy;
}

Credential TestAuthority::issue(const LeafOptions& options) const {
  Credential leaf;
  leaf.key = make_key();
  // The common name deliberately differs from every SAN: only the SANs may count.
  leaf.certificate = make_certificate(leaf.key.get(), "localhost", options.valid_from_days,
                                      options.valid_until_days);
  X509* certificate = leaf.certificate.get();
  X509_set_issuer_name(certificate, X509_get_subject_name(self_.certificate.get()));
  add_extension(certificate, self_.certificate.get(), NID_basic_constraints, "CA:FALSE");
  add_extension(certificate, self_.certificate.get(), NID_ext_key_usage, "serverAuth");
  add_extension(certificate, self_.certificate.get(), NID_authority_key_identifier, "keyid");
  // Empty names leave the extension out altogether, which gives a leaf with no SAN at all.
  if (!options.names.empty()) {
    add_extension(certificate, self_.certificate.get(), NID_subject_alt_name,
                  options.names.c_str());
  }
  // Signed with the authority's key, not the leaf's own.
  X509_sign(certificate, self_.key.get(), EVP_sha256());
  return leaf;
}

std::string TestAuthority::certificate_pem() const {
  return pem_of(self_.certificate.get());
}

std::string pem_of(const X509* certificate) {
  BIO* memory = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(memory, certificate);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before BIO_free.
  const long length = BIO_get_mem_data(memory, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(memory);
  return pem;
}

std::string other_certificate_start_line() {
  // Certificate and TBSCertificate headers, version 3, serial 1, empty algorithm, issuer and
  // validity, the subject, then zeros to 48 bytes.
  unsigned char start[48] = {0x30, 0x81, 0x80, 0x30, 0x7e, 0xa0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01,
                             0x01, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00, 0x30, 0x0f, 0x31, 0x0d, 0x30,
                             0x0b, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x04, 'f',  'a',  'k',  'e'};
  // 48 bytes encode to 48 / 3 * 4 = 64 characters without padding; the 65th is the terminating NUL
  // that EVP_EncodeBlock writes but does not count.
  unsigned char text[65];
  const int length = EVP_EncodeBlock(text, start, sizeof start);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

TempDirectory::TempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "httpc-stream-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself. On failure path_ stays empty, which tells the
  // destructor to remove nothing.
  if (::mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  }
}

TempDirectory::~TempDirectory() {
  // Taking the error code keeps remove_all from throwing out of the destructor.
  std::error_code ignored;
  if (!path_.empty()) {
    std::filesystem::remove_all(path_, ignored);
  }
}

std::string TempDirectory::write(const std::string& name, const std::string& contents) const {
  const std::string file = path_ + "/" + name;
  // The temporary stream is closed at the end of this statement, so the contents are flushed
  // before the path is returned.
  std::ofstream(file, std::ios::binary) << contents;
  return file;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // Copied before setenv, which may invalidate the pointer. The optional keeps a variable that was
  // unset apart from one that was empty, so the destructor knows whether to unset or restore.
  if (const char* previous = std::getenv(name)) {
    previous_ = previous;
  }
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

LoopbackListener::LoopbackListener(int backlog, const std::string& address, std::uint16_t port) {
  const bool ipv6 = address.find(':') != std::string::npos;
  if (ipv6) {
    auto& ip6 = reinterpret_cast<sockaddr_in6&>(address_);
    ip6.sin6_family = AF_INET6;
    ip6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &ip6.sin6_addr);
    address_length_ = sizeof(sockaddr_in6);
  } else {
    auto& ip4 = reinterpret_cast<sockaddr_in&>(address_);
    ip4.sin_family = AF_INET;
    ip4.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &ip4.sin_addr);
    address_length_ = sizeof(sockaddr_in);
  }
  fd_ = ::socket(address_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ipv6) {
    // Restricts an IPv6 socket to IPv6, so it takes no IPv4-mapped connections.
    const int only = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
  }
  sockaddr* raw = reinterpret_cast<sockaddr*>(&address_);
  // Any failing step leaves port_ at 0, and so valid() false. getsockname writes the bound address
  // back into address_: with port 0 requested, this is where the kernel's choice is learnt, and
  // stall() later connects to it.
  if (::bind(fd_, raw, address_length_) != 0 ||
      (backlog != kRefuseConnections && ::listen(fd_, backlog) != 0) ||
      ::getsockname(fd_, raw, &address_length_) != 0) {
    return;
  }
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address_).sin6_port
                     : reinterpret_cast<sockaddr_in&>(address_).sin_port);
}

LoopbackListener::~LoopbackListener() {
  for (int fd : fillers_) {
    ::close(fd);
  }
  ::close(fd_);
}

void LoopbackListener::stall() {
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so connect returns at once even when the queue is already full. The
    // descriptors stay open until the destructor, since closing them early could undo the stall.
    const int fd = ::socket(address_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), address_length_);
    fillers_.push_back(fd);
  }
}

int LoopbackListener::accept_one(int timeout_ms) const {
  pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&entry, 1, timeout_ms) != 1 || (entry.revents & POLLIN) == 0) {
    return -1;
  }
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    // Limits each later blocking send or receive on the connection; the wait for the connection
    // itself is bounded by poll above.
    const timeval limit{.tv_sec = kServerWaitSeconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  }
  return fd;
}

TricklingServer::TricklingServer(std::string prefix, std::string trickle,
                                 std::chrono::milliseconds pause) {
  thread_ = std::thread([this, prefix = std::move(prefix), trickle = std::move(trickle), pause] {
    const int fd = listener_.accept_one();
    if (fd < 0) {
      return;
    }
    // MSG_NOSIGNAL turns a vanished client into a failed send instead of a SIGPIPE. A short or
    // failed send of the prefix skips the trickle.
    bool open = ::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(prefix.size());
    for (std::size_t i = 0; open && i < trickle.size() && !stopping_.load(); ++i) {
      open = ::send(fd, &trickle[i], 1, MSG_NOSIGNAL) == 1;
      if (open) {
        trickled_.fetch_add(1);
        std::this_thread::sleep_for(pause);
      }
    }
    ::close(fd);
  });
}

TricklingServer::~TricklingServer() {
  // Set before the join, because the loop checks it between bytes; a pause already begun still
  // runs to its end.
  stopping_.store(true);
  thread_.join();
}

void close_with_reset(int fd) {
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
  ::close(fd);
}

TlsTestServer::TlsTestServer(const Credential& credential, Session session,
                             std::vector<std::string> alpn) {
  // The server writes through plain write(2); a client that hangs up must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  context_ = SSL_CTX_new(TLS_server_method());
  // Without tickets the server writes nothing of its own after a TLS 1.3 handshake; what follows
  // comes from the session.
  SSL_CTX_set_num_tickets(context_, 0);
  SSL_CTX_use_certificate(context_, credential.certificate.get());
  SSL_CTX_use_PrivateKey(context_, credential.key.get());
  for (const std::string& protocol : alpn) {
    // ALPN lists names with a one-byte length before each: "http/1.1" becomes the byte 8 and then
    // its 8 characters. A name must therefore fit in 255 bytes.
    alpn_wire_.push_back(static_cast<unsigned char>(protocol.size()));
    alpn_wire_.insert(alpn_wire_.end(), protocol.begin(), protocol.end());
  }
  SSL_CTX_set_alpn_select_cb(
      context_,
      [](SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
         unsigned int in_length, void* arg) {
        auto* ours = static_cast<std::vector<unsigned char>*>(arg);
        unsigned char* chosen = nullptr;
        // The server's list comes first, so its order decides between shared protocols. `chosen`
        // then points into alpn_wire_, which outlives the handshake. With nothing in common, NOACK
        // lets the handshake go on without ALPN.
        if (SSL_select_next_proto(&chosen, out_length, ours->data(),
                                  static_cast<unsigned int>(ours->size()), in,
                                  in_length) != OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
      },
      &alpn_wire_);
  // Started last, since the thread uses the context and the ALPN list prepared above.
  thread_ = std::thread([this, session = std::move(session)] {
    const int fd = listener_.accept_one();
    if (fd < 0) {
      return;
    }
    SSL* ssl = SSL_new(context_);
    // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open: the session closes
    // it, or the branch below after a failed handshake.
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      session(ssl, fd);
    } else {
      ::close(fd);
    }
    SSL_free(ssl);
  });
}

TlsTestServer::~TlsTestServer() {
  // Wakes an accept that still waits for a client that never came.
  ::shutdown(listener_.fd(), SHUT_RDWR);
  // The thread may still be using the context, so it must end before the context is freed.
  thread_.join();
  SSL_CTX_free(context_);
}

}  // namespace httpc::testing
