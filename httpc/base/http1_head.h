#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpc/base/error.h"
#include "httpc/base/header.h"

namespace httpc {

// A response head may hold this many field lines at most, so that a head of tiny lines cannot
// cost many times its size in memory.
inline constexpr std::size_t kMaxResponseHeaderFields = 256 * 1024;

// An error text quotes at most this many bytes of an offending line or field value.
inline constexpr std::size_t kMaxQuotedLineBytes = 64;

// An HTTP/1.x response's status line and header fields (RFC 9112 sections 4 and 5).
struct Http1Head {
  int major = 1;
  int minor = 1;
  int status = 0;
  std::string reason;
  std::vector<Header> headers;  // in arrival order; names lower case, values trimmed
};

// Parses one response head incrementally, without I/O: bytes go in as they arrive, in pieces of
// any size, and each byte is looked at a bounded number of times. The head may take up to
// `max_bytes` bytes, its terminating empty line included; one byte more fails with
// kHeadersTooLarge, and the parser never holds more than that.
//
// As a user agent it accepts any HTTP/1.x version, a status line without a reason, bare LF line
// ends, and obs-fold (replaced by one blank). It rejects with kProtocol: a first line that is not
// a status line, field lines without a colon or with whitespace before it, names that are not
// tokens, NUL, and a CR that is not followed by LF.
class Http1HeadParser {
 public:
  explicit Http1HeadParser(std::size_t max_bytes = kMaxResponseHeaderBytes);

  // Consumes bytes of one response head, up to and including its terminating empty line. Returns
  // how many of `bytes` were consumed; once done(), the rest belongs to what follows the head.
  // Before done(), all of `bytes` is consumed. After an error, every call repeats it; after
  // done(), a call consumes nothing.
  Result<std::size_t> feed(std::string_view bytes);

  bool done() const { return state_ == State::kDone; }

  // Valid once done().
  const Http1Head& head() const { return head_; }

  // The error for an input that ends before the head is done: kProtocol when what arrived cannot
  // begin a status line (a server that does not speak HTTP/1.x), else kUnexpectedEof.
  Error end_of_input_error() const;

  // Makes the parser ready for the next head (after an interim 1xx response).
  void reset();

 private:
  enum class State {
    kStatusLine,  // waiting for the end of the status line
    kFields,      // waiting for a field line or the empty line that ends the head
    kDone,
    kFailed,
  };

  Result<void> complete_line();
  Result<void> parse_status_line(std::string_view line);
  Result<void> parse_field_line(std::string_view line);
  std::unexpected<Error> fail_with(Error error);

  std::size_t max_bytes_;
  std::size_t consumed_ = 0;
  std::string line_;  // the current line so far, without its LF
  State state_ = State::kStatusLine;
  Http1Head head_;
  std::optional<Error> error_;
};

}  // namespace httpc
