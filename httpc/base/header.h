#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "httpc/base/ascii.h"

namespace httpc {

// A response's header fields may add up to this many bytes at most (10 MiB).
inline constexpr std::size_t kMaxResponseHeaderBytes = 10 * 1024 * 1024;

// One header field.
struct Header {
  std::string name;  // lower case
  std::string value;
};

// Calls `visit` with each element of the comma list `value` (RFC 9110 section 5.6.1), blanks
// trimmed, empty elements included, until `visit` returns false. Returns whether every call
// returned true.
template <typename Visit>
bool for_each_list_element(std::string_view value, Visit visit) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (!visit(ascii::trim_blanks(value.substr(0, comma)))) {
      return false;
    }
    if (comma == std::string_view::npos) {
      return true;
    }
    value.remove_prefix(comma + 1);
  }
}

}  // namespace httpc
