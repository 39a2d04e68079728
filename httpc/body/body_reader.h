#pragma once

#include <span>

#include "httpc/base/body_read.h"

namespace httpc {

// A stage of the body chain, pulled by the caller: framing (the codec), content decoding, caller.
// Each stage owns the one below it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Fills at most buffer.size() bytes (buffer is not empty). See BodyRead for the outcomes.
  virtual BodyRead read(std::span<char> buffer) = 0;
};

}  // namespace httpc
