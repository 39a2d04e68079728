#pragma once

#include <string_view>

namespace httpc {

// The User-Agent field's value: the client's product token and, as its version, the HTTP version
// the request goes out in.
inline constexpr std::string_view kHttp1UserAgent = "pagefetch/1.1";
inline constexpr std::string_view kHttp2UserAgent = "pagefetch/2.0";

}  // namespace httpc
