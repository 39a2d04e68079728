#include "httpc/stream/tls_stream.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "httpc/base/ascii.h"
#include "httpc/base/text.h"
#include "httpc/stream/common_name_check.h"
#include "httpc/stream/openssl_init.h"
#include "httpc/stream/tls_record_boundary.h"
#include "httpc/stream/trust_store.h"

namespace httpc {

namespace {

// TLS 1.3 suites, AES-128-GCM first: as strong as the others here and the cheapest per byte.
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// TLS 1.2: forward-secret AEAD suites only.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
// A certificate name mismatch lists at most this many of the names the certificate holds.
constexpr std::size_t kMaxNamesShown = 4;

using ascii::lower_cased;

// What our BIO needs to reach the lower stream, and what happened there.
struct LowerLink {
  Stream* lower = nullptr;
  Deadline deadline = Deadline::never();
  // A read runs: what OpenSSL writes now (a KeyUpdate answer, an alert) is its own doing, which
  // the read's deadline (often never) does not bound.
  bool reading = false;
  std::optional<Error> error;  // the lower stream's first failure
  bool end_of_stream = false;
  TlsRecordBoundary received;  // where the bytes read from the lower stream end
  // The trusted roots, until their name-independent reading is done at the handshake's first
  // read: the server computes its first flight meanwhile, and verification needs that reading.
  X509_STORE* unprepared_roots = nullptr;
};

LowerLink& link_of(BIO* bio) {
  return *static_cast<LowerLink*>(BIO_get_data(bio));
}

int bio_write(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  LowerLink& link = link_of(bio);
  if (link.error) {
    return 0;
  }
  const Deadline stall_limit = Deadline::after(kWriteStallLimit);
  const bool stall_binds = link.reading && stall_limit.when() < link.deadline.when();
  if (auto sent = link.lower->write_all({data, length}, stall_binds ? stall_limit : link.deadline);
      !sent) {
    if (stall_binds && sent.error().kind() == ErrorKind::kTimeout) {
      link.error.emplace(ErrorKind::kTimeout, "tls: server stopped reading the connection for " +
                                                  std::to_string(kWriteStallLimit.count()) + " s");
    } else {
      link.error.emplace(std::move(sent.error()));
    }
    return 0;
  }
  *written = length;
  return 1;
}

int bio_read(BIO* bio, char* data, std::size_t length, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  LowerLink& link = link_of(bio);
  if (link.error || link.end_of_stream || length == 0) {
    return 0;
  }
  if (link.unprepared_roots != nullptr) {
    prepare_trust_store(std::exchange(link.unprepared_roots, nullptr));
  }
  auto received = link.lower->read_some({data, length}, link.deadline);
  if (!received) {
    link.error.emplace(std::move(received.error()));
    return 0;
  }
  if (*received == 0) {
    link.end_of_stream = true;
    return 0;
  }
  link.received.advance({data, *received});
  *read = *received;
  return 1;
}

long bio_control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // write_all leaves nothing buffered here
    case BIO_CTRL_EOF:
      // Lets OpenSSL tell a close from a failure (with SSL_OP_IGNORE_UNEXPECTED_EOF).
      return link_of(bio).end_of_stream ? 1 : 0;
    default:
      return 0;
  }
}

// Shows the record tracker what each record OpenSSL reads turns out to hold.
void note_received_record(int write_p, int, int content_type, const void* buffer,
                          std::size_t length, SSL*, void* argument) {
  if (write_p != 0) {
    return;
  }
  TlsRecordBoundary& received = static_cast<LowerLink*>(argument)->received;
  const std::span<const unsigned char> bytes(static_cast<const unsigned char*>(buffer), length);
  switch (content_type) {
    case SSL3_RT_HEADER:
      received.on_record_header(bytes);
      break;
    case SSL3_RT_INNER_CONTENT_TYPE:
      if (length == 1) {
        received.on_inner_content_type(bytes[0]);
      }
      break;
    case SSL3_RT_ALERT:
      received.on_alert(bytes);
      break;
    default:
      break;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO*) {
  return 1;
}  // the LowerLink belongs to the TLS stream

// The name of TLS alert `description`, in the words of RFC 8446 section 6 where OpenSSL has
// none (it names no alert that TLS 1.3 added).
std::string alert_name(int description) {
  switch (description) {
    case 109:
      return "missing extension";
    case 110:
      return "unsupported extension";
    case 112:
      return "unrecognized name";
    case 113:
      return "bad certificate status response";
    case 115:
      return "unknown psk identity";
    case 116:
      return "certificate required";
    case 120:
      return "no application protocol";
    default:
      return lower_cased(SSL_alert_desc_string_long(description));
  }
}

// An IP address of a certificate (4 or 16 bytes) as text.
std::string address_text(const ASN1_OCTET_STRING* address) {
  const int length = ASN1_STRING_length(address);
  char text[INET6_ADDRSTRLEN] = {};
  const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : AF_UNSPEC;
  if (family == AF_UNSPEC ||
      inet_ntop(family, ASN1_STRING_get0_data(address), text, sizeof text) == nullptr) {
    return {};
  }
  return text;
}

// The first OpenSSL error's reason, naming an alert as the peer's.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code == 0) {
    return {};
  }
  const int reason = ERR_GET_REASON(code);
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET &&
      reason < SSL_AD_REASON_OFFSET + 256) {
    return "server sent alert: " + alert_name(reason - SSL_AD_REASON_OFFSET);
  }
  load_openssl_error_texts();
  const char* text = ERR_reason_error_string(code);
  return text != nullptr ? lower_cased(text) : "error " + std::to_string(code);
}

// The DNS names and IP addresses the certificate's subject alternative names hold, each quoted.
std::string names_of(const X509* certificate) {
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) {
    return {};
  }
  std::string list;
  const int count = sk_GENERAL_NAME_num(names);
  int shown = 0;
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    std::string text;
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                  static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      text = address_text(name->d.iPAddress);
    }
    if (text.empty()) {
      continue;
    }
    if (static_cast<std::size_t>(shown) == kMaxNamesShown) {
      list += ", ...";
      break;
    }
    // Whoever made the certificate chose these bytes, a NUL or a line break among them.
    list += (shown == 0 ? "" : ", ") + quote_start(text, kMaxShownHostBytes);
    ++shown;
  }
  GENERAL_NAMES_free(names);
  return list;
}

// Verification results that mean no trusted root was found for the chain.
bool is_missing_issuer(long code) {
  return code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         code == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE ||
         code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
}

class TlsStream;

// Keeps the names of a rejected certificate for the error text (the certificate itself is gone
// once the handshake has failed). The verdict is OpenSSL's, but for a leaf whose common name
// claims a host name that its alternative names do not hold.
int note_rejected_certificate(int preverified, X509_STORE_CTX* store_context);

class TlsStream : public Stream {
 public:
  void note_rejected_names(const X509* certificate) {
    if (!rejected_names_) {
      rejected_names_ = names_of(certificate);
    }
  }
  void note_stray_common_name(std::string name) { stray_common_name_ = std::move(name); }

  TlsStream(std::shared_ptr<TlsContext> context, std::unique_ptr<Stream> lower)
      : context_(std::move(context)), lower_(std::move(lower)) {
    link_.lower = lower_.get();
  }
  ~TlsStream() override { SSL_free(ssl_); }

  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  Result<void> handshake(std::string_view host, HostKind kind, Deadline deadline) {
    ssl_ = SSL_new(context_->native());
    BIO* bio = ssl_ == nullptr ? nullptr : BIO_new(context_->stream_bio_method());
    if (bio == nullptr) {
      return fail(ErrorKind::kTls, "tls: " + openssl_reason());
    }
    BIO_set_data(bio, &link_);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_ex_data(ssl_, 0, this);  // index 0: the application data
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, note_rejected_certificate);
    SSL_set_msg_callback(ssl_, note_received_record);
    SSL_set_msg_callback_arg(ssl_, &link_);

    host_.assign(host);
    X509_VERIFY_PARAM* verify = SSL_get0_param(ssl_);
    X509_VERIFY_PARAM_set_hostflags(
        verify, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool named = kind == HostKind::kName;
    const int host_set = named ? X509_VERIFY_PARAM_set1_host(verify, host_.data(), host_.size())
                               : X509_VERIFY_PARAM_set1_ip_asc(verify, host_.c_str());
    if (host_set != 1 || (named && SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME,
                                            TLSEXT_NAMETYPE_host_name, host_.data()) != 1)) {
      return fail(ErrorKind::kTls,
                  "tls: invalid server name " + quote_start(host_, kMaxShownHostBytes));
    }

    link_.deadline = deadline;
    link_.unprepared_roots = SSL_CTX_get_cert_store(context_->native());
    SSL_set_connect_state(ssl_);
    if (SSL_connect(ssl_) != 1) {
      return std::unexpected(handshake_error());
    }
    const unsigned char* protocol = nullptr;
    unsigned int protocol_length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &protocol_length);
    if (protocol != nullptr) {
      protocol_.assign(reinterpret_cast<const char*>(protocol), protocol_length);
    }
    // HTTP/2 forbids renegotiation (RFC 9113, section 9.2.1): a server's HelloRequest is
    // answered with a no_renegotiation alert instead of a new handshake.
    if (protocol_ == "h2") {
      SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
    }
    return {};
  }

  Result<std::size_t> read_some(std::span<char> buffer, Deadline deadline) override {
    if (failure_) {
      return std::unexpected(*failure_);
    }
    link_.deadline = deadline;
    std::size_t count = 0;
    link_.reading = true;
    const int read = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &count);
    link_.reading = false;
    if (read == 1) {
      return count;
    }
    const int code = SSL_get_error(ssl_, 0);
    if (code == SSL_ERROR_ZERO_RETURN || (!link_.error && link_.end_of_stream)) {
      ERR_clear_error();
      // Without close_notify, a close where a record ends is taken for the end (many servers
      // omit it); a close inside a record lost bytes that the server sent.
      if (link_.end_of_stream && !link_.received.at_record_end()) {
        return std::unexpected(remember(Error(
            ErrorKind::kUnexpectedEof, "unexpected EOF: connection closed inside a TLS record")));
      }
      return 0;
    }
    return std::unexpected(remember(io_error("read")));
  }

  Result<void> write_all(std::string_view bytes, Deadline deadline) override {
    if (failure_) {
      return std::unexpected(*failure_);
    }
    link_.deadline = deadline;
    while (!bytes.empty()) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) {
        return std::unexpected(remember(io_error("write")));
      }
      bytes.remove_prefix(written);
    }
    return {};
  }

  std::string_view negotiated_protocol() const override { return protocol_; }

  // SSL_has_pending covers both decrypted bytes and records read ahead but not yet processed,
  // an alert such as close_notify among them.
  bool has_pending_input() const override {
    return failure_ || link_.error || link_.end_of_stream || SSL_has_pending(ssl_) == 1 ||
           (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0 || lower_->has_pending_input();
  }

  // The records tell what came up to this layer; bytes still below, which no record has taken
  // (a write that failed on a reset leaves them there), may be the answer.
  void mark_input() override { link_.received.mark(); }
  bool data_arrived_since_mark() const override {
    return link_.received.data_since_mark() || lower_->holds_unread_bytes();
  }
  bool holds_unread_bytes() const override {
    return SSL_has_pending(ssl_) == 1 || lower_->holds_unread_bytes();
  }

 private:
  Error remember(Error error) {
    failure_.emplace(error);
    return error;
  }

  // After a failed read or write: the lower stream's error as it stands, else OpenSSL's reason.
  Error io_error(std::string_view operation) {
    if (link_.error) {
      ERR_clear_error();
      return *link_.error;
    }
    if (link_.end_of_stream) {
      ERR_clear_error();
      return Error(ErrorKind::kUnexpectedEof,
                   "tls: " + std::string(operation) + ": unexpected eof");
    }
    const std::string reason = openssl_reason();
    return Error(ErrorKind::kTls, "tls: " + std::string(operation) + ": " +
                                      (reason.empty() ? "internal error" : reason));
  }

  Error handshake_error() {
    if (link_.error) {
      ERR_clear_error();
      if (link_.error->kind() == ErrorKind::kTimeout) {
        return Error(ErrorKind::kTlsHandshakeTimeout, "TLS handshake timeout");
      }
      return *link_.error;
    }
    const long verified = SSL_get_verify_result(ssl_);
    if (verified != X509_V_OK) {
      ERR_clear_error();
      return Error(ErrorKind::kCertificate,
                   "tls: failed to verify certificate: x509: " + verify_failure(verified));
    }
    if (link_.end_of_stream) {
      ERR_clear_error();
      return Error(ErrorKind::kTls, "tls: handshake failure: connection closed by server");
    }
    const std::string reason = openssl_reason();
    return Error(ErrorKind::kTls,
                 reason.empty() ? "tls: handshake failure" : "tls: handshake failure: " + reason);
  }

  std::string verify_failure(long code) const {
    if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      std::string text = "certificate is not valid for " + quote_start(host_, kMaxShownHostBytes);
      if (rejected_names_) {
        text += rejected_names_->empty() ? " (it names no host)"
                                         : " (it names " + *rejected_names_ + ")";
      }
      return text;
    }
    if (code == X509_V_ERR_APPLICATION_VERIFICATION && stray_common_name_) {
      return "certificate's common name " + quote_start(*stray_common_name_, kMaxShownHostBytes) +
             " is not one of its subject alternative names";
    }
    if (is_missing_issuer(code)) {
      if (auto missing = missing_roots(SSL_CTX_get_cert_store(context_->native()))) {
        return *missing;
      }
    }
    return lower_cased(X509_verify_cert_error_string(code));
  }

  std::shared_ptr<TlsContext> context_;
  std::unique_ptr<Stream> lower_;
  LowerLink link_;
  SSL* ssl_ = nullptr;
  std::string host_;
  std::string protocol_;
  std::optional<Error> failure_;
  std::optional<std::string> rejected_names_;
  std::optional<std::string> stray_common_name_;
};

int note_rejected_certificate(int preverified, X509_STORE_CTX* store_context) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const X509* leaf = X509_STORE_CTX_get0_cert(store_context);
  if (ssl == nullptr || leaf == nullptr) {
    return preverified;
  }
  auto* stream = static_cast<TlsStream*>(SSL_get_ex_data(ssl, 0));
  if (preverified == 0) {
    stream->note_rejected_names(leaf);
    return preverified;
  }
  if (X509_STORE_CTX_get_error_depth(store_context) == 0) {
    if (auto stray = common_name_outside_alt_names(leaf)) {
      stream->note_stray_common_name(std::move(*stray));
      X509_STORE_CTX_set_error(store_context, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  return preverified;
}

Result<std::string> alpn_wire_list(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const std::string& protocol : protocols) {
    if (protocol.empty() || protocol.size() > 255) {
      return fail(ErrorKind::kTls, "tls: invalid application protocol " + quote(protocol));
    }
    wire.push_back(static_cast<char>(protocol.size()));
    wire += protocol;
  }
  return wire;
}

}  // namespace

TlsContext::~TlsContext() {
  SSL_CTX_free(context_);
  BIO_meth_free(bio_method_);
}

Result<std::shared_ptr<TlsContext>> TlsContext::create(std::vector<std::string> alpn,
                                                       X509_STORE* trusted_roots) {
  init_openssl();
  auto wire_alpn = alpn_wire_list(alpn);
  if (!wire_alpn) {
    return std::unexpected(std::move(wire_alpn.error()));
  }
  BIO_METHOD* bio_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "httpc stream");
  SSL_CTX* native = SSL_CTX_new(TLS_client_method());
  // Owned from here on, so that every failure below frees both.
  std::shared_ptr<TlsContext> context(new TlsContext(native, bio_method));
  if (native == nullptr || bio_method == nullptr) {
    return fail(ErrorKind::kTls, "tls: creating the context: " + openssl_reason());
  }
  BIO_meth_set_write_ex(bio_method, bio_write);
  BIO_meth_set_read_ex(bio_method, bio_read);
  BIO_meth_set_ctrl(bio_method, bio_control);
  BIO_meth_set_create(bio_method, bio_create);
  BIO_meth_set_destroy(bio_method, bio_destroy);

  SSL_CTX_set_options(native,
                      SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  // One receive per record, where without read-ahead each costs two (its header, then its
  // body). The read buffer keeps its default size, about one full record: OpenSSL moves what
  // follows a record to the front of the buffer before each record, so a buffer of several
  // records would copy the body a few times over.
  SSL_CTX_set_read_ahead(native, 1);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // TLS 1.2 is the floor; a system configuration that asks for more (MinProtocol = TLSv1.3) is
  // an administrator's policy and keeps its higher floor.
  const int configured_floor = static_cast<int>(SSL_CTX_get_min_proto_version(native));
  const bool configured =
      SSL_CTX_set_min_proto_version(native, std::max(configured_floor, TLS1_2_VERSION)) == 1 &&
      SSL_CTX_set_ciphersuites(native, kTls13Suites) == 1 &&
      SSL_CTX_set_cipher_list(native, kTls12Ciphers) == 1 &&
      SSL_CTX_ctrl(native, SSL_CTRL_SET_GROUPS_LIST, 0, const_cast<char*>(kGroups)) == 1 &&
      SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(wire_alpn->data()),
                              static_cast<unsigned int>(wire_alpn->size())) == 0;
  if (!configured) {
    return fail(ErrorKind::kTls, "tls: configuring the context: " + openssl_reason());
  }
  SSL_CTX_set1_cert_store(native, trusted_roots);
  return context;
}

Result<std::unique_ptr<Stream>> tls_handshake(std::shared_ptr<TlsContext> context,
                                              std::unique_ptr<Stream> lower, std::string_view host,
                                              HostKind kind, Deadline handshake_deadline) {
  auto stream = std::make_unique<TlsStream>(std::move(context), std::move(lower));
  if (auto done = stream->handshake(host, kind, handshake_deadline); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return stream;
}

}  // namespace httpc
