#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "httpc/base/http1_head.h"
#include "httpc/codec/codec.h"
#include "httpc/codec/http1_body_framing.h"
#include "httpc/stream/stream.h"

namespace httpc {

// The response head is read through a buffer of this size; bytes after the head stay in it as
// the start of the body.
inline constexpr std::size_t kHttp1ReadBufferBytes = 32 * 1024;
// At most this many interim 1xx responses may precede the final one.
inline constexpr std::size_t kMaxInterimResponses = 32;

// HTTP/1.1 (RFC 9112) over a stream that it owns: one GET at a time, no pipelining. The body's
// framing is chosen once from the final head. A Content-Length or close-delimited body is read
// from the stream straight into the caller's buffer.
class Http1Codec : public Codec {
 public:
  explicit Http1Codec(std::unique_ptr<Stream> stream);

  Result<ResponseHead> start(const Request& request) override;
  BodyRead read_body(std::span<char> buffer) override;
  bool reusable() const override;
  bool may_carry_another_request() const override;
  bool discard_body(Deadline deadline, std::size_t budget) override;
  bool ready_for_next_request() override;
  bool failed_before_response() const override { return failed_before_response_; }
  std::string_view protocol() const override { return "HTTP/1.1"; }

 private:
  Result<void> send(const Request& request);
  // After `error` ended start(): see Codec::failed_before_response.
  bool ended_unanswered(const Error& error) const;
  Result<void> read_final_head();
  Result<void> read_more_head_bytes();
  std::size_t take_buffered(std::span<char> destination);
  BodyRead read_length_delimited(std::span<char> buffer);
  BodyRead read_until_close(std::span<char> buffer);
  BodyRead read_chunked(std::span<char> buffer);
  BodyRead conclude(BodyRead outcome);

  std::unique_ptr<Stream> stream_;
  std::unique_ptr<char[]> read_buffer_;
  std::size_t buffered_begin_ = 0;  // unread bytes are [buffered_begin_, buffered_end_)
  std::size_t buffered_end_ = 0;
  Http1HeadParser head_parser_;

  bool exchanged_ = false;               // a request has been started on this connection
  bool keep_alive_ = false;              // the server lets the connection carry the next request
  bool excess_bytes_ = false;            // bytes came after the end of the body
  bool response_bytes_seen_ = false;     // a byte of the current response has arrived
  bool failed_before_response_ = false;  // see Codec::failed_before_response
  // Reads of the body wait until this; discard_body sets it for its own reads.
  Deadline body_deadline_ = Deadline::never();
  BodyFraming framing_ = BodyFraming::kNone;
  std::uint64_t body_length_ = 0;
  std::uint64_t body_received_ = 0;
  ChunkedDecoder chunked_;
  std::optional<BodyRead> outcome_;  // the end or error of the body, repeated to later reads
};

}  // namespace httpc
