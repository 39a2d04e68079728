#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "httpc/base/body_read.h"
#include "httpc/base/error.h"
#include "httpc/body/body_reader.h"
#include "httpc/body/gzip_header.h"

struct inflate_state;

namespace httpc {

namespace isal_library {
struct Functions;
}

// Compressed bytes are read from the source in pieces of at most this many bytes.
inline constexpr std::size_t kGzipInputBufferBytes = 32 * 1024;

// A body stage that removes a gzip content coding (RFC 1952): the decoded bytes are written
// straight into the caller's buffer. The coded body may hold several members one after another,
// and they decode as one. An empty body decodes to nothing.
//
// Failures, each delivered after the bytes decoded before it (ErrorKind::kDecode unless noted):
//   `gzip: invalid header`           a member does not start with a valid gzip header (this
//                                    includes bytes after a member that do not start a new one)
//   `gzip: invalid compressed data`  the deflate data is corrupt
//   `gzip: invalid checksum`         the CRC-32 or the length in a member's trailer is wrong
//   `gzip: unexpected EOF`           the body ends inside a member (ErrorKind::kUnexpectedEof)
//   `gzip: cannot load libisal.so.2: <reason>`  the decoder's library is missing or broken: the
//                                    read that meets the first byte fails (ErrorKind::kIo)
// An error of the source passes through unchanged, after the bytes decoded before it.
class GzipReader : public BodyReader {
 public:
  // `source` must not be null; it yields the coded body.
  explicit GzipReader(std::unique_ptr<BodyReader> source);
  ~GzipReader() override;

  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  BodyRead read(std::span<char> buffer) override;

 private:
  // Where in the coded body the next byte falls.
  enum class Phase {
    kBetweenMembers,  // before the first member or after a complete one: a byte starts a member
    kHeader,          // inside a member's header
    kDeflate,         // inside a member's deflate data or trailer (the decoder checks the trailer)
  };

  // Called when the decoder has used up the input: reads more from the source and gives nullopt,
  // or gives the outcome for the caller (the decoded bytes so far, or the end of the body).
  std::optional<BodyRead> await_input(std::size_t written);
  // Runs `call` on the decoder and gives it back its input and output positions, which the
  // library's set-up functions clear.
  template <typename Call>
  void keeping_positions(Call call);
  // Loads the decoder's library, when the first byte of the body arrives: a body of no bytes
  // needs none. Gives the error of a library that cannot be loaded.
  std::optional<Error> load_decoder();
  // Makes the decoder ready for a member's deflate data, keeping its input and output positions.
  void start_deflate();
  // Records the final outcome, which every later read repeats with a count of 0.
  BodyRead finish(BodyRead outcome);

  const isal_library::Functions* isal_ = nullptr;  // the decoder's library, once loaded
  std::unique_ptr<BodyReader> source_;
  // Large (the decoder keeps its window in it), hence on the heap.
  std::unique_ptr<inflate_state> decoder_;
  std::unique_ptr<std::array<char, kGzipInputBufferBytes>> input_;
  Phase phase_ = Phase::kBetweenMembers;
  GzipHeaderParser header_;
  bool source_ended_ = false;
  std::optional<Error> source_error_;
  std::optional<BodyRead> final_outcome_;
};

}  // namespace httpc
