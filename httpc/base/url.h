#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpc/base/error.h"

namespace httpc {

enum class HostKind { kName, kIpv4, kIpv6 };

// An absolute URL as RFC 3986 parses it. Components are kept as written (percent-escapes intact),
// except that the scheme and a registered name are lower-cased.
struct Url {
  std::string scheme;                   // lower case, e.g. "https"
  std::optional<std::string> userinfo;  // "user" or "user:password", without the '@'
  std::string host;                     // a name, dotted IPv4, or IPv6 without brackets
  // How the host is written: kIpv6 in brackets, kIpv4 in dotted decimal, else kName. What the
  // host is (a name may decode to an address) is host_of()'s to say, in url_host.h.
  HostKind host_kind = HostKind::kName;
  std::optional<std::uint16_t> port;    // only when the URL names one
  std::string path;                     // may be empty
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  // The port to connect to: the explicit one, else the scheme's default (http 80, https 443,
  // socks5 1080; 0 for a scheme without a default).
  std::uint16_t effective_port() const;

  // The URL recomposed (RFC 3986 section 5.3); parse_url(u.to_string()) gives u back.
  std::string to_string() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses an absolute URL (a scheme is required). The error text names the problem, e.g.
// `invalid control character in URL`, `invalid URL escape "%zz"`, `invalid port ":x" after host`,
// `invalid IPv6 address "[::g]"`, `missing scheme`.
Result<Url> parse_url(std::string_view text);

// Parses `reference` (absolute, or relative as RFC 3986 section 4.2 allows) and resolves it against
// `base` as RFC 3986 section 5.2 says, removing dot segments.
Result<Url> resolve_reference(const Url& base, std::string_view reference);

// The URL recomposed with a password in the user information shown as "***".
std::string redacted(const Url& url);

// The URL recomposed without user information and fragment, as written (not percent-encoded).
std::string without_credentials(const Url& url);

// The request target of origin form: the path ("/" when empty) and "?query", with every byte that
// may not stand in a request target (controls, space, non-ASCII, and the like) percent-encoded.
// The fragment is never part of it.
std::string request_target(const Url& url);

// host_of(url).wire (url_host.h): the host as the Host field writes it, a name in its ASCII form
// (UTS #46 via libidn2), an IP literal unchanged (IPv6 without brackets). Fails as host_of() does.
Result<std::string> wire_host(const Url& url);

// "host" or "host:port" for the Host header and :authority: the wire host (IPv6 in brackets) and
// the port when it is not the scheme's default.
Result<std::string> authority(const Url& url);
// The same from the wire host that wire_host(url) gave.
std::string authority(const Url& url, std::string_view url_wire_host);

// The user information split at the first ':' and percent-decoded; nullopt without user
// information. The password is empty when there is no ':'.
struct Credentials {
  std::string user;
  std::string password;
};
std::optional<Credentials> credentials(const Url& url);

// Percent-decodes `text` ("%41" -> "A"); invalid escapes are kept as they stand.
std::string percent_decode(std::string_view text);

// The value of an Authorization or Proxy-Authorization field that carries `credentials` as Basic
// credentials (RFC 7617): "Basic " and the base64 of "user:password".
std::string basic_credentials(const Credentials& credentials);

}  // namespace httpc
