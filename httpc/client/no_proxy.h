#pragma once

#include <string_view>

#include "httpc/base/url.h"

namespace httpc {

// True when `target` is reached without a proxy because the no-proxy list names it. The list
// holds entries separated by commas; blanks around an entry and empty entries are ignored, and
// case does not matter. An entry is one of:
//   *                        every host
//   example.com              that name and every name below it (a.example.com, not
//   .example.com             badexample.com), with or without the leading dot or "*."; a
//                            trailing dot on either side is ignored
//   10.0.0.1, ::1, [::1]     that IP address (a name is never resolved to compare it)
//   10.0.0.0/8, fd00::/8     every IP address in that range
// and may end in ":port" (IPv6 then in brackets: "[::1]:443"), which limits it to targets whose
// effective port is that one. Entries that fit none of these forms are ignored. A name written in
// Unicode is also compared in its ASCII form, `target_wire_host` (wire_host() of the target; empty
// when it has none).
bool no_proxy_matches(std::string_view no_proxy, const Url& target,
                      std::string_view target_wire_host);

// True when the URL's host, as written, is the name "localhost" (any case, with or without a
// trailing dot) or a loopback IP literal (127.0.0.0/8, ::1, or ::ffff:127.0.0.0/104).
bool is_loopback_host(const Url& target);

}  // namespace httpc
