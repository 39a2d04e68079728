#pragma once

namespace common {

// The exit statuses both programs use.
inline constexpr int kExitSuccess = 0;  // the run did its work
inline constexpr int kExitFailure = 1;  // the run printed an error line

}  // namespace common
