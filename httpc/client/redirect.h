#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "httpc/base/error.h"
#include "httpc/base/url.h"

namespace httpc {

// At most this many requests go out in one chain: the first and up to nine redirect targets.
inline constexpr int kMaxRequestsPerChain = 10;

// The response is the final one: its body is what the caller reads.
struct FinalResponse {};

// The response redirects to `target` (already resolved against the request's URL), requested
// with a GET.
struct FollowRedirect {
  Url target;
};

using RedirectStep = std::variant<FinalResponse, FollowRedirect>;

// Decides what a response with `status` and Location field `location` (nullopt when absent) means
// for the request to `current`. 301, 302 and 303 are followed and need a Location; 307 and 308
// are followed when they carry one, else final; every other status is final. Fails with the cause
// texts `%d response missing Location header` and `failed to parse Location header %q: %v`.
Result<RedirectStep> next_redirect_step(int status, std::optional<std::string_view> location,
                                        const Url& current);

// The Referer a redirected request carries after a request to `previous` that pointed at `next`:
// the previous URL as it was requested (the scheme, the host in its ASCII form, the port unless it
// is the default, the percent-encoded request target; no user information, no fragment), and
// none from https to http.
std::optional<std::string> referer_for(const Url& previous, const Url& next);

// `location` as the server wrote it, but with a password in its user information shown as "***",
// also one whose '/', '?' or '#' ended the authority early ("https://user:***@host/" for
// "https://user:sec/ret@host/").
std::string redact_location_as_written(std::string_view location);

}  // namespace httpc
