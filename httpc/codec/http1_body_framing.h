#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "httpc/base/error.h"
#include "httpc/base/header.h"
#include "httpc/base/http1_head.h"

namespace httpc {

// A chunk size may have this many hex digits at most, so that it always fits in 64 bits.
inline constexpr std::size_t kMaxChunkSizeDigits = 16;
// A chunk-size line, extensions and line end included, may take this many bytes at most.
inline constexpr std::size_t kMaxChunkSizeLineBytes = 4 * 1024;
// The trailer section of a chunked body may take this many bytes at most; trailers are skipped,
// never stored.
inline constexpr std::size_t kMaxChunkedTrailerBytes = kMaxResponseHeaderBytes;

// How the end of a response body is found (RFC 9112 section 6.3).
enum class BodyFraming {
  kNone,           // no body at all: 1xx, 204, 304
  kContentLength,  // exactly `length` bytes
  kChunked,        // the chunked transfer coding
  kUntilClose,     // everything until the server closes the connection
};

struct FramingChoice {
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t length = 0;  // for kContentLength
  // The head is dubious enough (Transfer-Encoding beside Content-Length, or on HTTP/1.0) that
  // the connection must not carry another request.
  bool forbids_reuse = false;
};

// The body length that the Content-Length fields of `headers` give: nullopt without such a field.
// Several fields, or a comma list, that all give the same value count as one. Differing values,
// or a value that is not a decimal number below 2^63, fail with kProtocol
// (`invalid Content-Length "abc"`).
Result<std::optional<std::uint64_t>> content_length(const std::vector<Header>& headers);

// The framing of the body that follows `head`, a final response to a GET. A Transfer-Encoding
// overrides Content-Length: chunked as its one coding means chunked framing. "identity" counts
// as no coding, and a list of it alone as no Transfer-Encoding. Any other coding fails with
// kProtocol, naming it (`unsupported transfer coding "gzip"`): it is never read through.
Result<FramingChoice> choose_framing(const Http1Head& head);

// The error for a connection that ended cleanly `received` bytes into a body of `length`.
Error content_length_eof_error(std::uint64_t received, std::uint64_t length);

// The error for a connection that ended cleanly before the last chunk.
Error chunked_eof_error();

// Whether `text`, what follows the first ";" of a chunk-size line, is a list of chunk extensions
// (RFC 9112 section 7.1.1).
bool valid_chunk_extensions(std::string_view text);

// Removes the chunked transfer coding (RFC 9112 section 7.1) incrementally, without I/O. Chunk
// extensions are checked against their grammar and otherwise ignored; trailer fields are
// skipped. Chunk-size lines and the line end after chunk data must end in CRLF; trailer lines may
// end in a bare LF, as header fields may.
class ChunkedDecoder {
 public:
  struct Progress {
    std::size_t consumed = 0;  // bytes of the input used
    std::size_t produced = 0;  // body bytes put at the front of the output
  };

  // Decodes from `input` into `output` until the input is used up, the output is full while
  // chunk data remains, or the body has ended (bytes after it are not consumed). The output may
  // be the same memory as the input, provided it does not begin after it: decoding then happens
  // in place. A fault found after body bytes in the same call is reported by the next call, so
  // that those bytes are delivered. After an error every call repeats it.
  Result<Progress> decode(std::span<const char> input, std::span<char> output);

  // The last chunk and the trailer section have been consumed.
  bool done() const { return state_ == State::kDone; }

  // The line of the last chunk (size zero) has been read to its end: what may follow is only the
  // trailer section, whose loss to a clean close loses no body byte. A size line cut short says
  // nothing yet: "0" may be the start of "0a".
  bool past_last_chunk_line() const { return state_ == State::kTrailerLine; }

 private:
  enum class State {
    kSize,         // hex digits of the chunk size
    kSizeBlanks,   // blanks after the size, before an extension or the line end
    kExtension,    // chunk extensions, collected up to the line end and then checked
    kSizeLineLf,   // the LF after the CR that ends a chunk-size line
    kData,         // `remaining_` bytes of chunk data
    kDataCr,       // the CR after chunk data
    kDataLf,       // the LF after chunk data
    kTrailerLine,  // a trailer line; `trailer_line_empty_` while nothing but a CR has come
    kDone,
    kFailed,
  };

  Result<void> step(char c);
  Result<void> end_size_line();
  std::unexpected<Error> fail_with(std::string text);

  State state_ = State::kSize;
  std::uint64_t chunk_size_ = 0;
  std::size_t size_digits_ = 0;
  std::size_t size_line_bytes_ = 0;
  std::uint64_t remaining_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::string extensions_;  // of the current chunk-size line, at most kMaxChunkSizeLineBytes
  bool trailer_line_empty_ = true;
  std::optional<Error> error_;
};

}  // namespace httpc
