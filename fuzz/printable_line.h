#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "httpc/base/text.h"

namespace httpc::fuzzing {

// Decodes one UTF-8 sequence at the front of `text`, nullopt when it is invalid (a stray or
// missing continuation byte, an overlong form, a surrogate, beyond U+10FFFF). Written apart from
// the library's decoder, so that the check below does not lean on the code it checks.
inline std::optional<char32_t> next_code_point(std::string_view& text) {
  const auto lead = static_cast<unsigned char>(text.front());
  const std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length == 0 || text.size() < length) {
    return std::nullopt;
  }
  char32_t value = length == 1 ? lead : lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    value = value << 6 | (next & 0x3Fu);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  text.remove_prefix(length);
  return value;
}

// Characters that change how a terminal shows what follows, or break the line: C0 and C1
// controls, DEL, the line and paragraph separators, and the bidirectional marks, embeddings,
// overrides and isolates.
inline bool moves_the_terminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Text that prints as it stands: valid UTF-8 on one line, nothing that moves the terminal.
inline void check_printable_text(std::string_view text) {
  while (!text.empty()) {
    const std::optional<char32_t> c = next_code_point(text);
    check(c.has_value(), "an error text is valid UTF-8");
    check(!moves_the_terminal(*c), "an error text holds no control or bidirectional character");
  }
}

// The property of every error text a user may see: one line of printable text, and a short
// one, whatever bytes the peer sent.
inline void check_printable_line(std::string_view text) {
  check(text.size() <= kMaxErrorTextBytes, "an error text is at most kMaxErrorTextBytes long");
  check_printable_text(text);
}

}  // namespace httpc::fuzzing
