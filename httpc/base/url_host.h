#pragma once

#include <string>
#include <string_view>

#include "httpc/base/error.h"
#include "httpc/base/url.h"

namespace httpc {

// A URL's host as the client uses it, computed once per request by host_of(). Every decision
// about the host reads `canonical` and `kind`: the proxy and no-proxy rules, the loopback rule,
// the connection-reuse key, the name resolved (or handed to a SOCKS5 proxy), and, through
// tls_name(), SNI and the certificate check. Only what goes on the wire as written keeps `wire`.
struct Host {
  // What the host is once decoded and mapped, not how the URL spells it: "%31%32%37.0.0.1",
  // "127.1" and fullwidth digits are all the IPv4 address 127.0.0.1.
  HostKind kind = HostKind::kName;
  // A name: percent-decoded, in its ASCII form (UTS #46), lower case, a trailing dot kept (it
  // tells the resolver the name is absolute). An IPv4 address as a dotted quad; an IPv6 address
  // in RFC 5952 text, without brackets.
  std::string canonical;
  // The form of the Host field, :authority and the CONNECT target: the name as `canonical` has
  // it, an address as the URL wrote it ("127.1"; "0:0::1", without brackets).
  std::string wire;

  // The name SNI carries and the certificate must hold: `canonical` without its trailing dot
  // (RFC 6066 section 3 allows none in a host name); an address as `canonical` has it.
  std::string_view tls_name() const;

  friend bool operator==(const Host&, const Host&) = default;
};

// The host of `url`. A registered name is percent-decoded, mapped to ASCII (UTS #46 via libidn2)
// and lower-cased, then classed: a name that the system resolver reads as an IPv4 address
// ("127.1", "0x7f.0.0.1", "2130706433", a trailing dot aside) is that address, as it is the one
// dialled. Fails with kInvalidUrl for a URL without a host and for a name that has no ASCII
// form, maps to nothing (U+00AD, U+200B), holds a byte that DNS, SNI and the Host field cannot
// carry, has an empty label ("a..b", ".a", "a.."), or is longer than DNS carries (a name of 253
// bytes, a trailing dot aside, labels of 63): the request never starts then.
Result<Host> host_of(const Url& url);

// host_of() for a host name written outside a URL, such as a no-proxy entry: the same mapping,
// checks and classing, without percent-decoding. "B\u00dccher.example" gives the name
// "xn--bcher-kva.example", "10.1" the IPv4 address 10.0.0.1.
Result<Host> host_of_name(std::string_view name);

}  // namespace httpc
