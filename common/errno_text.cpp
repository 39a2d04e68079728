/*
 * Rewrites strerror's message by shifting a leading ASCII capital.
 */
#include "common/errno_text.h"

#include <cstring>

namespace common {

std::string errno_text(int error_number) {
  // Copied at once, since a later strerror call may overwrite its buffer.
  std::string text = std::strerror(error_number);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace common
