#include "httpc/client/proxy_env.h"

#include <cstdlib>
#include <string_view>

#include "httpc/base/text.h"
#include "httpc/client/no_proxy.h"

namespace httpc {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// `value` with the password of its user information, if any, shown as "***". The value need not
// parse: everything between the first ':' of the user information and the last '@' is hidden.
// A "://" ends a scheme only where it holds the value's first ':' ("user:pw@proxy/?u=http://x"
// has none).
std::string redacted_value(std::string_view value) {
  const std::size_t scheme_end = value.find("://");
  const bool has_scheme =
      scheme_end != std::string_view::npos && value.find_first_of(":/?#@") == scheme_end;
  const std::size_t userinfo_start = has_scheme ? scheme_end + 3 : 0;
  const std::size_t at = value.rfind('@');
  if (at == std::string_view::npos || at < userinfo_start) {
    return std::string(value);
  }
  const std::size_t colon = value.find(':', userinfo_start);
  if (colon == std::string_view::npos || colon > at) {
    return std::string(value);
  }
  return std::string(value.substr(0, colon + 1)) + "***" + std::string(value.substr(at));
}

std::unexpected<Error> invalid_proxy(std::string_view value, std::string_view cause) {
  return fail(ErrorKind::kProxy,
              "invalid proxy address " + quote(redacted_value(value)) + ": " + std::string(cause));
}

// Without "://" a value cannot name a scheme and a host, so it is read as an http proxy's host
// and port. With it, reading it so would make the scheme a host name.
Result<Url> parse_proxy_url(std::string_view value) {
  if (value.find("://") != std::string_view::npos) {
    return parse_url(value);
  }
  return parse_url("http://" + std::string(value));
}

Result<ProxyChoice> parse_proxy(std::string_view value) {
  Result<Url> url = parse_proxy_url(value);
  if (!url) {
    // The parser may quote a piece of the password (one holding a '/' ends the authority early),
    // so the cause comes from the value with its password hidden.
    const std::string shown = redacted_value(value);
    if (shown == value) {
      return invalid_proxy(value, url.error().text());
    }
    const Result<Url> shown_url = parse_proxy_url(shown);
    return invalid_proxy(value, shown_url ? "invalid user information" : shown_url.error().text());
  }
  if (url->host.empty()) {
    return invalid_proxy(value, "missing host");
  }
  Result<Host> host = host_of(*url);
  if (!host) {
    return invalid_proxy(value, host.error().text());
  }
  ProxyChoice choice;
  if (url->scheme == "http") {
    choice.kind = ProxyChoice::Kind::kHttp;
  } else if (url->scheme == "https") {
    choice.kind = ProxyChoice::Kind::kHttps;
  } else if (url->scheme == "socks5" || url->scheme == "socks5h") {
    choice.kind = ProxyChoice::Kind::kSocks5;
    url->scheme = "socks5";
  } else {
    return invalid_proxy(value, "unsupported proxy scheme " + quote(url->scheme));
  }
  choice.proxy = std::move(*url);
  choice.proxy_host = std::move(*host);
  return choice;
}

}  // namespace

Environment Environment::from_process() {
  return Environment{
      .https_proxy_upper = variable("HTTPS_PROXY"),
      .https_proxy_lower = variable("https_proxy"),
      .http_proxy_upper = variable("HTTP_PROXY"),
      .http_proxy_lower = variable("http_proxy"),
      .no_proxy_upper = variable("NO_PROXY"),
      .no_proxy_lower = variable("no_proxy"),
      .request_method = variable("REQUEST_METHOD"),
  };
}

Result<ProxyChoice> choose_proxy(const Environment& environment, const Url& target,
                                 const Host& target_host) {
  std::string_view name;
  std::string_view value;
  if (target.scheme == "https") {
    const bool upper = !environment.https_proxy_upper.empty();
    name = upper ? "HTTPS_PROXY" : "https_proxy";
    value = upper ? environment.https_proxy_upper : environment.https_proxy_lower;
  } else if (target.scheme == "http") {
    const bool upper = !environment.http_proxy_upper.empty();
    name = upper ? "HTTP_PROXY" : "http_proxy";
    value = upper ? environment.http_proxy_upper : environment.http_proxy_lower;
  }
  if (value.empty() || is_loopback_host(target_host)) {
    return ProxyChoice{};
  }
  const std::string_view no_proxy = environment.no_proxy_upper.empty()
                                        ? std::string_view(environment.no_proxy_lower)
                                        : std::string_view(environment.no_proxy_upper);
  if (no_proxy_matches(no_proxy, target_host, target.effective_port())) {
    return ProxyChoice{};
  }
  if (target.scheme == "http" && !environment.request_method.empty()) {
    return fail(ErrorKind::kRefused, "refusing to use " + std::string(name) + " value " +
                                         quote(redacted_value(value)) +
                                         " while REQUEST_METHOD is set (under CGI, a request's "
                                         "Proxy header arrives as HTTP_PROXY)");
  }
  return parse_proxy(value);
}

}  // namespace httpc
