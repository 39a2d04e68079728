#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "tests/support/scripted_stream.h"

namespace httpc::fuzzing {

// A peer's answer as a stream: whole, or with `piece_seed` in pieces of 1 to `largest_piece`
// bytes; then a reset, or an orderly end.
inline std::unique_ptr<testing::ScriptedStream> scripted_answer(
    std::string_view answer, std::optional<std::uint8_t> piece_seed, std::size_t largest_piece,
    bool reset_at_end) {
  auto stream = std::make_unique<testing::ScriptedStream>();
  if (piece_seed) {
    PieceSizes pieces(*piece_seed, largest_piece);
    for (std::size_t offset = 0; offset < answer.size();) {
      const std::size_t piece = pieces.next();
      stream->then_bytes(std::string(answer.substr(offset, piece)));
      offset += piece;
    }
  } else {
    stream->then_bytes(std::string(answer));
  }
  if (reset_at_end) {
    stream->then_error(Error(ErrorKind::kConnectionReset, "connection reset by peer"));
  } else {
    stream->then_end();
  }
  return stream;
}

}  // namespace httpc::fuzzing
