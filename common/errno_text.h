#pragma once

#include <string>

namespace common {

// The text of errno `error_number`, its first letter in lower case, for error lines
// ("connection refused").
std::string errno_text(int error_number);

}  // namespace common
