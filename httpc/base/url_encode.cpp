/*
 * Converts between raw bytes and percent-escapes in both directions. The request target is built
 * by escaping path and query separately, so the '?' between them is written as is, while escapes
 * already complete are left alone rather than encoded twice.
 */
#include "httpc/base/url.h"

#include <cstdint>

#include "httpc/base/url_chars.h"

namespace httpc {
namespace {

// Bytes that may not stand raw in a request target: controls, space, non-ASCII, '#' (it would
// start a fragment) and the characters that RFC 3986 excludes and browsers escape.
bool needs_escape_in_target(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F) {
    return true;
  }
  switch (c) {
    case '"':
    case '#':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

void append_target_part(std::string& out, std::string_view part) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    // A '%' that starts no complete escape is itself escaped: "%zz" becomes "%25zz", while "%41"
    // stays as it is.
    const bool stray_percent = c == '%' && !url_detail::is_escape_at(part, i);
    if (needs_escape_in_target(c) || stray_percent) {
      // Unsigned, so that the shift yields an index from 0 to 15 even for bytes beyond ASCII.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xFu];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string request_target(const Url& url) {
  std::string target;
  target.reserve(url.path.size() + (url.query ? url.query->size() + 1 : 0) + 1);
  if (url.path.empty() || url.path.front() != '/') {
    target += '/';
  }
  append_target_part(target, url.path);
  if (url.query) {
    target += '?';
    append_target_part(target, *url.query);
  }
  return target;
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && url_detail::is_escape_at(text, i)) {
      decoded += static_cast<char>(url_detail::hex_value(text[i + 1]) * 16 +
                                   url_detail::hex_value(text[i + 2]));
      // Together with the loop's own step this passes the whole escape, so decoded output is not
      // decoded again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

}  // namespace httpc
