#pragma once

#include <string>
#include <string_view>

#include "httpc/base/error.h"
#include "httpc/base/url.h"
#include "httpc/base/url_host.h"

namespace httpc {

// The environment variables that decide the proxy, as one snapshot; an unset variable is empty.
struct Environment {
  std::string https_proxy_upper{};  // HTTPS_PROXY
  std::string https_proxy_lower{};  // https_proxy
  std::string http_proxy_upper{};   // HTTP_PROXY
  std::string http_proxy_lower{};   // http_proxy
  std::string no_proxy_upper{};     // NO_PROXY
  std::string no_proxy_lower{};     // no_proxy
  std::string request_method{};     // REQUEST_METHOD: set when run under CGI

  // The variables of this process, read now.
  static Environment from_process();
};

// How to reach one target: directly, or through a proxy of one of three kinds.
struct ProxyChoice {
  enum class Kind {
    kDirect,  // `proxy` is empty
    kHttp,    // an HTTP proxy: CONNECT for https targets, absolute-form requests for http ones
    kHttps,   // the same, over TLS to the proxy
    kSocks5,  // a SOCKS5 proxy ("socks5h" values are read as "socks5")
  };
  Kind kind = Kind::kDirect;
  // The proxy's URL: scheme "http", "https" or "socks5", a host, and the user information that
  // the value carried (Basic credentials for the proxy).
  Url proxy{};
  // host_of(proxy): what is dialled, and what the certificate of an https proxy must name.
  Host proxy_host{};
};

// Chooses how to reach `target`, from `environment` only:
//   - an https target uses HTTPS_PROXY, or https_proxy when that is empty; an http target uses
//     HTTP_PROXY, or http_proxy when that is empty; other schemes and empty values go direct;
//   - "localhost", loopback addresses, and hosts that NO_PROXY (or no_proxy when that is empty)
//     names go direct (see is_loopback_host and no_proxy_matches), judged on `target_host`;
//   - with REQUEST_METHOD set, an http target with an http proxy value fails with
//     ErrorKind::kRefused: under CGI, a request's Proxy header arrives as HTTP_PROXY;
//   - a value with "://" is a URL of scheme http, https, socks5 or socks5h; one without is read
//     as "http://" and the value ("proxy:3128"). A value that fits neither fails with
//     ErrorKind::kProxy and `invalid proxy address "VALUE": CAUSE`, the password in VALUE shown
//     as "***"; so does a proxy host that host_of() refuses.
// `target_host` is host_of(target).
Result<ProxyChoice> choose_proxy(const Environment& environment, const Url& target,
                                 const Host& target_host);

}  // namespace httpc
