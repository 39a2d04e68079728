#pragma once

#include <cstddef>
#include <string>

namespace httpc {

// A response's header fields may add up to this many bytes at most (10 MiB).
inline constexpr std::size_t kMaxResponseHeaderBytes = 10 * 1024 * 1024;

// One header field.
struct Header {
  std::string name;  // lower case
  std::string value;
};

}  // namespace httpc
