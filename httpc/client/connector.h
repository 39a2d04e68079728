#pragma once

#include <memory>
#include <string_view>

#include "httpc/base/error.h"
#include "httpc/base/url.h"
#include "httpc/base/url_host.h"
#include "httpc/client/proxy_env.h"
#include "httpc/codec/codec.h"
#include "httpc/stream/idle_work.h"
#include "httpc/stream/tls_stream.h"
#include "httpc/stream/trust_store.h"

namespace httpc {

// Resolving and connecting together, to the origin or to the proxy, end by this.
inline constexpr auto kDialTime = std::chrono::seconds(30);
// A TLS handshake, to the origin or to an https proxy, ends by this.
inline constexpr auto kTlsHandshakeTime = std::chrono::seconds(10);
// Setting a CONNECT tunnel up (connect to the proxy, its TLS, the CONNECT exchange) ends by this.
inline constexpr auto kTunnelSetupTime = std::chrono::minutes(1);

// Fails with `unsupported protocol scheme %q` unless `target` is an http or https URL: checked
// before anything else about a target, whose other parts (a host, say) other schemes need not have.
Result<void> check_supported_scheme(const Url& target);

// Builds the stream stack for one origin and puts the codec that the server chose on it:
//   tcp [tls to an https proxy] [CONNECT tunnel | SOCKS5] [tls to the origin] -> HTTP/1.1 or HTTP/2
// The trusted roots are read once, at the first TLS connection, and shared by the later ones, to
// the origin and to an https proxy alike. A TLS context is built while the dial before it waits.
class Connector {
 public:
  // `target_host` is host_of(target): its canonical form is resolved (or handed to a SOCKS5
  // proxy), its tls_name() is the SNI and the name checked, and its wire form names the CONNECT
  // target.
  Result<std::unique_ptr<Codec>> connect(const Url& target, const Host& target_host,
                                         const ProxyChoice& proxy);

 private:
  // `origin_work` builds the origin's TLS context (or nothing): the dial runs it while it waits.
  Result<std::unique_ptr<Stream>> open_transport(const Url& target, const Host& target_host,
                                                 const ProxyChoice& proxy, IdleWork origin_work);
  Result<std::unique_ptr<Stream>> open_through_http_proxy(const Url& target,
                                                          const Host& target_host,
                                                          const ProxyChoice& proxy,
                                                          IdleWork origin_work);
  Result<X509_STORE*> trusted_roots();
  Result<std::shared_ptr<TlsContext>> origin_tls();
  Result<std::shared_ptr<TlsContext>> proxy_tls();

  TrustStore trusted_roots_;
  std::shared_ptr<TlsContext> origin_tls_;  // offers h2 and http/1.1
  std::shared_ptr<TlsContext> proxy_tls_;   // offers http/1.1 only: CONNECT is an HTTP/1.1 exchange
};

}  // namespace httpc
