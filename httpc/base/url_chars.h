#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "httpc/base/ascii.h"

// Character classes shared by the URL parser and the URL renderers.
namespace httpc::url_detail {

inline bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

using ascii::hex_value;
using ascii::is_hex_digit;

// Whether `text` holds a complete escape "%HH" at `at`, where `text[at]` is '%'.
inline bool is_escape_at(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && is_hex_digit(text[at + 1]) && is_hex_digit(text[at + 2]);
}

using ascii::lower_cased;
using ascii::to_lower;

// RFC 3986 unreserved and sub-delims: the bytes a registered name may hold as written.
inline bool is_unreserved_or_sub_delim(char c) {
  if (is_ascii_alpha(c) || is_ascii_digit(c)) {
    return true;
  }
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

}  // namespace httpc::url_detail
