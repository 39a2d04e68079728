#include "httpc/base/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "httpc/base/printable.h"

namespace httpc {
namespace {

struct DecodedCodePoint {
  char32_t value;
  std::size_t length;
};

// The well-formed UTF-8 sequence at the start of `text`, or nullopt for an invalid byte there
// (a stray continuation byte, a truncated or overlong sequence, a surrogate, or beyond U+10FFFF).
std::optional<DecodedCodePoint> decode_utf8(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    return DecodedCodePoint{lead, 1};
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1Fu;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0Fu;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07u;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto continuation = static_cast<unsigned char>(text[i]);
    if ((continuation & 0xC0) != 0x80) {
      return std::nullopt;
    }
    value = (value << 6) | (continuation & 0x3Fu);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return DecodedCodePoint{value, length};
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xFu];
  }
}

void append_ascii_escape(std::string& out, char byte) {
  switch (byte) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(byte), 2);
      return;
  }
}

// Appends `character`, the UTF-8 of `code_point`, as it stands when it prints, else its escape.
void append_escape_of(std::string& out, std::string_view character, char32_t code_point,
                      bool quoted) {
  if ((quoted && code_point == '"') || code_point == '\\') {
    out += '\\';
    out += static_cast<char>(code_point);
  } else if (text_detail::is_printable(code_point)) {
    out += character;
  } else if (code_point < 0x80) {
    append_ascii_escape(out, static_cast<char>(code_point));
  } else if (code_point < 0x10000) {
    out += "\\u";
    append_hex(out, code_point, 4);
  } else {
    out += "\\U";
    append_hex(out, code_point, 8);
  }
}

// Appends `text` with every character that does not print escaped; `"` is escaped only when
// `quoted`, as only then can it be mistaken for the end of the text. Appends no more than
// `max_bytes`, stopping before the first character whose escape would not fit, and returns
// whether it stopped so. The work is bounded by `max_bytes` too, however long `text` is.
bool append_escaped(std::string& out, std::string_view text, bool quoted, std::size_t max_bytes) {
  const std::size_t start = out.size();
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t before = out.size();
    const std::optional<DecodedCodePoint> decoded = decode_utf8(text.substr(i));
    std::size_t length = 1;
    if (decoded) {
      length = decoded->length;
      append_escape_of(out, text.substr(i, length), decoded->value, quoted);
    } else {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[i]), 2);
    }
    if (out.size() - start > max_bytes) {
      out.resize(before);
      return true;
    }
    i += length;
  }
  return false;
}

}  // namespace

std::string quote(std::string_view text) {
  return quote_start(text, kMaxQuotedBytes);
}

std::string quote_start(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 5);
  out += '"';
  const bool cut = append_escaped(out, text, true, max_bytes);
  out += cut ? "\"..." : "\"";
  return out;
}

std::string escaped(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 3);
  if (append_escaped(out, text, false, max_bytes)) {
    out += "...";
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto byte_at = [bytes](std::size_t i) -> std::uint32_t {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u;
  };
  std::string encoded;
  encoded.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t group = byte_at(i) << 16 | byte_at(i + 1) << 8 | byte_at(i + 2);
    const std::size_t present = bytes.size() - i;
    encoded += kAlphabet[(group >> 18) & 0x3Fu];
    encoded += kAlphabet[(group >> 12) & 0x3Fu];
    encoded += present > 1 ? kAlphabet[(group >> 6) & 0x3Fu] : '=';
    encoded += present > 2 ? kAlphabet[group & 0x3Fu] : '=';
  }
  return encoded;
}

std::string host_port(std::string_view host, std::uint16_t port) {
  const bool ipv6 = host.find(':') != std::string_view::npos;
  std::string text;
  text.reserve(host.size() + 8);
  if (ipv6) {
    text += '[';
  }
  text += host;
  if (ipv6) {
    text += ']';
  }
  text += ':';
  text += std::to_string(port);
  return text;
}

}  // namespace httpc
