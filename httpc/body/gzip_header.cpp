/*
 * Steps through a gzip header one part at a time, over as many calls as its bytes take to arrive.
 * consume() gathers or skips the bytes of the current part and adds them to a running CRC. At the
 * end of a part finish_part() keeps what later parts need, and advance_from() picks the next state
 * from the flags. All progress lives in the object, so each member needs a fresh parser.
 */
#include "httpc/body/gzip_header.h"

#include <algorithm>
#include <cstring>

#include "httpc/body/isal_library.h"

namespace httpc {
namespace {

constexpr std::uint8_t kMagic1 = 0x1f;
constexpr std::uint8_t kMagic2 = 0x8b;
constexpr std::uint8_t kMethodDeflate = 8;

constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint8_t kReservedFlags = 0xe0;

Error invalid_header() {
  return Error(ErrorKind::kDecode, "gzip: invalid header");
}

std::uint16_t little_endian_16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace

std::size_t GzipHeaderParser::fixed_size(State state) {
  switch (state) {
    case State::kFixed:
      return 10;
    case State::kExtraLength:
    case State::kHeaderCrc:
      return 2;
    case State::kExtra:
    case State::kName:
    case State::kComment:
    case State::kComplete:
      return 0;
  }
  return 0;
}

bool GzipHeaderParser::fixed_part_plausible() const {
  const std::uint8_t expected[] = {kMagic1, kMagic2, kMethodDeflate};
  for (std::size_t i = 0; i < std::min(part_size_, std::size(expected)); ++i) {
    if (part_[i] != expected[i]) {
      return false;
    }
  }
  // The flags are the fourth byte, so they are judged only once more than three have arrived.
  return part_size_ <= 3 || (part_[3] & kReservedFlags) == 0;
}

// The comparisons rely on State being declared in layout order. With flags 0x12, kFixed leads to
// kComment, then kHeaderCrc, then kComplete.
void GzipHeaderParser::advance_from(State done) {
  // The optional parts follow in this order, each present only when its flag is set.
  if (done == State::kFixed && (flags_ & kFlagExtra) != 0) {
    state_ = State::kExtraLength;
  } else if (done <= State::kExtra && (flags_ & kFlagName) != 0) {
    state_ = State::kName;
  } else if (done <= State::kName && (flags_ & kFlagComment) != 0) {
    state_ = State::kComment;
  } else if (done <= State::kComment && (flags_ & kFlagHeaderCrc) != 0) {
    state_ = State::kHeaderCrc;
  } else {
    state_ = State::kComplete;
  }
}

Result<void> GzipHeaderParser::finish_part(State done) {
  // Lets the next fixed-size part gather from the start of `part_`; the bytes just read stay there
  // for the cases below.
  part_size_ = 0;
  switch (done) {
    case State::kFixed:
      flags_ = part_[3];
      break;
    case State::kExtraLength:
      extra_left_ = little_endian_16(part_);
      // An empty extra field is passed over at once. In kExtra it would wait for another byte of
      // input, even if the header had already ended.
      if (extra_left_ > 0) {
        state_ = State::kExtra;
        return {};
      }
      break;
    case State::kHeaderCrc:
      if (little_endian_16(part_) != (crc_ & 0xffff)) {
        return std::unexpected(invalid_header());
      }
      break;
    case State::kExtra:
    case State::kName:
    case State::kComment:
    case State::kComplete:
      break;
  }
  advance_from(done);
  return {};
}

Result<GzipHeaderParser::Progress> GzipHeaderParser::consume(std::span<const std::uint8_t> input) {
  const Result<isal_library::Functions>& isal = isal_library::functions();
  if (!isal) {
    return std::unexpected(isal.error().with_context("gzip"));
  }
  std::size_t offset = 0;
  while (state_ != State::kComplete && offset < input.size()) {
    const std::span<const std::uint8_t> rest = input.subspan(offset);
    const State state = state_;
    std::size_t taken = 0;
    bool part_done = false;
    if (const std::size_t size = fixed_size(state); size > 0) {
      taken = std::min(size - part_size_, rest.size());
      std::memcpy(part_ + part_size_, rest.data(), taken);
      part_size_ += taken;
      // Judged byte by byte, so that bytes that are no header fail at once, however few.
      if (state == State::kFixed && !fixed_part_plausible()) {
        return std::unexpected(invalid_header());
      }
      part_done = part_size_ == size;
    } else if (state == State::kExtra) {
      taken = std::min(extra_left_, rest.size());
      extra_left_ -= taken;
      part_done = extra_left_ == 0;
    } else {
      // Without a zero byte in this piece, all of it is skipped and the state stays; otherwise the
      // zero is taken too.
      const auto zero = std::find(rest.begin(), rest.end(), std::uint8_t{0});
      part_done = zero != rest.end();
      taken = static_cast<std::size_t>(zero - rest.begin()) + (part_done ? 1 : 0);
    }
    // The stored CRC covers only the bytes before it, so its own two are left out. This must
    // precede finish_part(), which compares the two.
    if (state != State::kHeaderCrc) {
      crc_ = isal->crc32_gzip_refl(crc_, rest.data(), taken);
    }
    offset += taken;
    if (part_done) {
      if (Result<void> finished = finish_part(state); !finished) {
        return std::unexpected(finished.error());
      }
    }
  }
  // When the header ends inside `input`, the offset is where the deflate data starts.
  return Progress{offset, state_ == State::kComplete};
}

}  // namespace httpc
