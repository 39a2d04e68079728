#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace httpc::fuzzing {

// The fuzzer's bytes read from the front: a few control bytes (split points, buffer sizes), then
// the payload. Control bytes come first so that the seed files stay readable: a couple of
// leading bytes, then an HTTP message or a URL as it stands. Past the end every byte reads as 0.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : bytes_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (bytes_.empty()) {
      return 0;
    }
    const auto value = static_cast<std::uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return value;
  }

  // Two bytes, big-endian.
  std::uint16_t word() {
    const std::uint16_t high = byte();
    return static_cast<std::uint16_t>(high << 8 | byte());
  }

  // Everything up to the next NUL (which is dropped), or the rest when there is none.
  std::string_view field() {
    const std::size_t nul = bytes_.find('\0');
    const std::string_view taken = bytes_.substr(0, nul);
    bytes_.remove_prefix(nul == std::string_view::npos ? bytes_.size() : nul + 1);
    return taken;
  }

  std::string_view rest() {
    const std::string_view taken = bytes_;
    bytes_ = {};
    return taken;
  }

 private:
  std::string_view bytes_;
};

// A cut point inside `size` chosen by `selector`, in [0, size].
inline std::size_t cut_point(std::uint16_t selector, std::size_t size) {
  return size == 0 ? 0 : selector % (size + 1);
}

// Deterministic piece sizes for readers that must not care how their input is cut: 1 to
// `largest` bytes, varying with `seed`.
class PieceSizes {
 public:
  PieceSizes(std::uint8_t seed, std::size_t largest) : state_(seed | 1u), largest_(largest) {}

  std::size_t next() {
    state_ = state_ * 1103515245u + 12345u;
    return 1 + (state_ >> 8) % largest_;
  }

 private:
  std::uint32_t state_;
  std::size_t largest_;
};

// A property of the code under test: when it does not hold, says which and stops, so that the
// fuzzer keeps the input as a crash.
inline void check(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property violated: %s\n", property);
    std::abort();
  }
}

}  // namespace httpc::fuzzing
