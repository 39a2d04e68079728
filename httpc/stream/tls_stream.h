#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/types.h>

#include "httpc/base/deadline.h"
#include "httpc/base/error.h"
#include "httpc/base/url.h"
#include "httpc/stream/stream.h"

namespace httpc {

// The TLS settings of one process run: the trusted roots, TLS 1.2 and up, the offered application
// protocols.
class TlsContext {
 public:
  // `alpn` lists the application protocols to offer, most preferred first, e.g. {"h2",
  // "http/1.1"}; each 1 to 255 bytes. `trusted_roots` (make_trust_store()) is shared, not copied:
  // the contexts of one run read the roots once; the context keeps a reference to it. Fails with
  // kTls naming the problem.
  static Result<std::shared_ptr<TlsContext>> create(std::vector<std::string> alpn,
                                                    X509_STORE* trusted_roots);

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* native() const { return context_; }
  // Our BIO type that carries TLS records over a lower Stream.
  const BIO_METHOD* stream_bio_method() const { return bio_method_; }

 private:
  TlsContext(SSL_CTX* context, BIO_METHOD* bio_method)
      : context_(context), bio_method_(bio_method) {}

  SSL_CTX* context_;
  BIO_METHOD* bio_method_;
};

// Runs a TLS client handshake over `lower` (a TCP stream, a tunnel, another TLS stream) for
// `host` (Host::tls_name(): a name without a trailing dot, or an address; `kind` says which), all
// by `handshake_deadline`, and returns the TLS stream, which owns `lower` and shares `context`.
// The chain is checked against the trusted roots, the host against the certificate's subject
// alternative names (DNS names for a name, IP addresses for a literal); SNI is sent for names.
// Errors: kTlsHandshakeTimeout "TLS handshake timeout"; kCertificate
// "tls: failed to verify certificate: x509: certificate has expired"; kTls
// "tls: handshake failure: ..."; an error of `lower` (a reset) unchanged.
// The stream's reads give 0 at a close_notify and also at a TCP close without one where a TLS
// record ends; a TCP close inside a record fails them with kUnexpectedEof
// "unexpected EOF: connection closed inside a TLS record".
Result<std::unique_ptr<Stream>> tls_handshake(std::shared_ptr<TlsContext> context,
                                              std::unique_ptr<Stream> lower, std::string_view host,
                                              HostKind kind, Deadline handshake_deadline);

}  // namespace httpc
