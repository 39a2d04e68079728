#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "httpc/base/error.h"

namespace httpc {

// Reads the header of one gzip member (RFC 1952 section 2.3) as its bytes arrive, in pieces of
// any size. Optional fields (extra, name, comment) are skipped without being kept, so memory does
// not depend on their length; a header CRC, when present, is checked.
class GzipHeaderParser {
 public:
  struct Progress {
    std::size_t consumed = 0;  // bytes of `input` that belong to the header
    bool complete = false;     // the header ended; the deflate data follows the consumed bytes
  };

  // Takes the next bytes of the member. Fails with ErrorKind::kDecode and `gzip: invalid header`
  // when the bytes are not a gzip header (wrong magic number, a method other than deflate,
  // reserved flags set, header CRC mismatch), and with ErrorKind::kIo and
  // `gzip: cannot load libisal.so.2: <reason>` when the CRC's library cannot be loaded. Must not
  // be called again after it completed or failed.
  Result<Progress> consume(std::span<const std::uint8_t> input);

 private:
  // Each state waits for the bytes of one part of the header, in the order they are laid out.
  enum class State {
    kFixed,        // magic, method, flags, time, extra flags, OS: 10 bytes
    kExtraLength,  // XLEN: 2 bytes, little-endian
    kExtra,        // XLEN bytes to skip
    kName,         // bytes up to and including a zero byte
    kComment,      // bytes up to and including a zero byte
    kHeaderCrc,    // CRC16: the low 2 bytes of the CRC-32 of the header before it
    kComplete,
  };

  // The size of a part of fixed size; 0 for the others.
  static std::size_t fixed_size(State state);
  // False once the bytes of the fixed part read so far show that this is no gzip header.
  bool fixed_part_plausible() const;
  // Acts on the part just read in full, and moves on to the next one that the flags announce.
  Result<void> finish_part(State done);
  void advance_from(State done);

  State state_ = State::kFixed;
  std::uint8_t flags_ = 0;
  // Bytes of the current fixed-size part, gathered across pieces.
  static constexpr std::size_t kLargestFixedPart = 10;
  std::uint8_t part_[kLargestFixedPart] = {};
  std::size_t part_size_ = 0;
  std::size_t extra_left_ = 0;
  std::uint32_t crc_ = 0;
};

}  // namespace httpc
