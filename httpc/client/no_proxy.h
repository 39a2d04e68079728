#pragma once

#include <cstdint>
#include <string_view>

#include "httpc/base/url_host.h"

namespace httpc {

// True when the target `host`, on `port` (its effective port), is reached without a proxy
// because the no-proxy list names it. The list holds entries separated by commas; blanks around
// an entry and empty entries are ignored, and case does not matter. An entry is one of:
//   *                        every host
//   example.com              that name and every name below it (a.example.com, not
//   .example.com             badexample.com), with or without the leading dot or "*."; a
//                            trailing dot on either side is ignored; a name in Unicode is
//                            compared in its ASCII form, as the host is
//   10.0.0.1, ::1, [::1]     that IP address (a name is never resolved to compare it); an
//                            entry the resolver reads as an address ("10.1") is one
//   10.0.0.0/8, fd00::/8     every IP address in that range
// and may end in ":port" (IPv6 then in brackets: "[::1]:443"), which limits it to targets on that
// port. Entries that fit none of these forms are ignored.
bool no_proxy_matches(std::string_view no_proxy, const Host& host, std::uint16_t port);

// True when `host` is the name "localhost" (with or without a trailing dot) or a loopback
// address (127.0.0.0/8, ::1, or ::ffff:127.0.0.0/104), however the URL spelled it.
bool is_loopback_host(const Host& host);

}  // namespace httpc
