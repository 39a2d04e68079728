#include "httpc/client/connector.h"

#include <optional>
#include <string>
#include <utility>

#include "httpc/base/text.h"
#include "httpc/codec/http1_codec.h"
#include "httpc/codec/http2_codec.h"
#include "httpc/stream/connect_tunnel.h"
#include "httpc/stream/dial.h"
#include "httpc/stream/openssl_init.h"
#include "httpc/stream/socks5.h"
#include "httpc/stream/trust_store.h"

namespace httpc {

Result<X509_STORE*> Connector::trusted_roots() {
  if (!trusted_roots_) {
    auto store = make_trust_store(trust_locations_from_environment());
    if (!store) {
      return std::unexpected(store.error());
    }
    trusted_roots_ = std::move(*store);
  }
  return trusted_roots_.get();
}

Result<std::shared_ptr<TlsContext>> Connector::origin_tls() {
  if (!origin_tls_) {
    auto roots = trusted_roots();
    if (!roots) {
      return std::unexpected(roots.error());
    }
    auto context = TlsContext::create({"h2", "http/1.1"}, *roots);
    if (!context) {
      return std::unexpected(context.error());
    }
    origin_tls_ = std::move(*context);
  }
  return origin_tls_;
}

Result<std::shared_ptr<TlsContext>> Connector::proxy_tls() {
  if (!proxy_tls_) {
    auto roots = trusted_roots();
    if (!roots) {
      return std::unexpected(roots.error());
    }
    auto context = TlsContext::create({"http/1.1"}, *roots);
    if (!context) {
      return std::unexpected(context.error());
    }
    proxy_tls_ = std::move(*context);
  }
  return proxy_tls_;
}

Result<std::unique_ptr<Stream>> Connector::open_through_http_proxy(const Url& target,
                                                                   const Host& target_host,
                                                                   const ProxyChoice& proxy,
                                                                   IdleWork origin_work) {
  const Deadline setup_deadline = Deadline::after(kTunnelSetupTime);
  // An https proxy's context is the first one needed; the origin's follows it.
  std::optional<Result<std::shared_ptr<TlsContext>>> proxy_context;
  IdleWork while_dialing =
      proxy.kind == ProxyChoice::Kind::kHttps
          ? IdleWork([this, &proxy_context, origin = std::move(origin_work)]() mutable {
              proxy_context = proxy_tls();
              origin.run();
            })
          : std::move(origin_work);
  auto stream = dial(proxy.proxy_host.canonical, proxy.proxy.effective_port(),
                     Deadline::earliest(setup_deadline, Deadline::after(kDialTime)),
                     std::move(while_dialing));
  if (!stream) {
    return std::unexpected(stream.error().with_context("proxyconnect tcp"));
  }
  if (proxy.kind == ProxyChoice::Kind::kHttps) {
    auto context = proxy_context ? std::move(*proxy_context) : proxy_tls();
    if (!context) {
      return std::unexpected(context.error());
    }
    stream = tls_handshake(*context, std::move(*stream), proxy.proxy_host.tls_name(),
                           proxy.proxy_host.kind,
                           Deadline::earliest(setup_deadline, Deadline::after(kTlsHandshakeTime)));
    if (!stream) {
      return std::unexpected(stream.error().with_context("proxyconnect"));
    }
  }
  if (target.scheme != "https") {
    // A plain http target goes through the proxy as absolute-form requests, no tunnel.
    return stream;
  }
  return open_connect_tunnel(std::move(*stream),
                             host_port(target_host.wire, target.effective_port()),
                             credentials(proxy.proxy), setup_deadline);
}

Result<std::unique_ptr<Stream>> Connector::open_transport(const Url& target,
                                                          const Host& target_host,
                                                          const ProxyChoice& proxy,
                                                          IdleWork origin_work) {
  switch (proxy.kind) {
    case ProxyChoice::Kind::kDirect:
      return dial(target_host.canonical, target.effective_port(), Deadline::after(kDialTime),
                  std::move(origin_work));
    case ProxyChoice::Kind::kHttp:
    case ProxyChoice::Kind::kHttps:
      return open_through_http_proxy(target, target_host, proxy, std::move(origin_work));
    case ProxyChoice::Kind::kSocks5: {
      const Deadline deadline = Deadline::after(kDialTime);
      auto stream = dial(proxy.proxy_host.canonical, proxy.proxy.effective_port(), deadline,
                         std::move(origin_work));
      if (!stream) {
        return std::unexpected(stream.error().with_context("socks connect tcp"));
      }
      return open_socks5(std::move(*stream), target_host.canonical, target_host.kind,
                         target.effective_port(), credentials(proxy.proxy), deadline);
    }
  }
  return fail(ErrorKind::kProxy, "unknown proxy kind");
}

Result<void> check_supported_scheme(const Url& target) {
  if (target.scheme != "https" && target.scheme != "http") {
    return fail(ErrorKind::kInvalidUrl, "unsupported protocol scheme " + quote(target.scheme));
  }
  return {};
}

Result<std::unique_ptr<Codec>> Connector::connect(const Url& target, const Host& target_host,
                                                  const ProxyChoice& proxy) {
  if (Result<void> supported = check_supported_scheme(target); !supported) {
    return std::unexpected(supported.error());
  }
  // The origin's context does not depend on the address: it is built while the dial waits, which
  // the dial's deadline allows, the build being bounded CPU work (the trust store reads its roots
  // later). Its outcome is kept for the handshake, so that a failed dial is reported first, as the
  // earlier step, and a failed context only after every step before the handshake succeeded.
  // OpenSSL reads its configuration files before the dial, not during it: the build then opens no
  // file while the lookup's thread opens the resolver's, so that under a limit on open files the
  // two never race for the last descriptor and what fails does not depend on timing.
  if (target.scheme == "https" || proxy.kind == ProxyChoice::Kind::kHttps) {
    init_openssl();
  }
  std::optional<Result<std::shared_ptr<TlsContext>>> origin_context;
  IdleWork build_origin_context;
  if (target.scheme == "https") {
    build_origin_context = IdleWork([this, &origin_context] { origin_context = origin_tls(); });
  }
  auto stream = open_transport(target, target_host, proxy, std::move(build_origin_context));
  if (!stream) {
    return std::unexpected(stream.error());
  }
  if (target.scheme == "http") {
    return std::make_unique<Http1Codec>(std::move(*stream));
  }
  auto context = origin_context ? std::move(*origin_context) : origin_tls();
  if (!context) {
    return std::unexpected(context.error());
  }
  auto tls = tls_handshake(*context, std::move(*stream), target_host.tls_name(), target_host.kind,
                           Deadline::after(kTlsHandshakeTime));
  if (!tls) {
    return std::unexpected(tls.error());
  }
  if ((*tls)->negotiated_protocol() == "h2") {
    auto codec = Http2Codec::create(std::move(*tls));
    if (!codec) {
      return std::unexpected(codec.error());
    }
    return std::unique_ptr<Codec>(std::move(*codec));
  }
  return std::make_unique<Http1Codec>(std::move(*tls));
}

}  // namespace httpc
