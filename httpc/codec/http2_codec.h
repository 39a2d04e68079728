#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "httpc/base/error.h"
#include "httpc/base/header.h"
#include "httpc/codec/codec.h"
#include "httpc/stream/stream.h"

struct nghttp2_session;

namespace httpc {

namespace nghttp2_library {
struct Functions;
}

// The flow-control windows we advertise: the server may have at most this many body bytes in
// flight, per stream and on the connection, beyond those the reader has taken. Twice the largest
// receive buffer the kernel grows a connection's to on a host set up for long paths (the maximum
// of net.ipv4.tcp_rmem, 32 MiB there): the server's send buffer, the bytes in flight and ours in
// the kernel all fit, so that TCP, not our window, sets the pace. Our own memory does not grow
// with them: the connection is read only as the reader drains the body; what the server sends
// beyond that waits in our kernel's buffer, and once that is full TCP holds the server back.
inline constexpr std::size_t kHttp2StreamWindowBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kHttp2ConnectionWindowBytes = 64 * 1024 * 1024;
// Window goes back to the server, per stream and on the connection, as soon as this many bytes the
// reader has taken (or we dropped) are owed: small against the windows, so that while the reader
// keeps up the server's send window never runs low, and still few WINDOW_UPDATE frames.
inline constexpr std::size_t kHttp2WindowUpdateStepBytes = 1024 * 1024;
// One read from the stream takes at most this many bytes. The stream is read only when no body
// bytes are waiting, so this is also the ceiling of the codec's body queue.
inline constexpr std::size_t kHttp2ReadChunkBytes = 64 * 1024;
// A header block may span this many CONTINUATION frames: a full kMaxResponseHeaderBytes list in
// frames of the minimum maximum size (16 KiB), with room to spare. An endless run fails past it.
inline constexpr std::size_t kHttp2MaxContinuations = kMaxResponseHeaderBytes / (16 * 1024) + 16;
// Queued SETTINGS and PING acknowledgements beyond this many mean a flood: the connection fails.
// Acknowledgements go out after each read, so this counts the control frames of one read (16 KiB
// of TLS record holds some 960 PINGs); no server in good faith sends nearly so many at once.
inline constexpr std::size_t kHttp2MaxOutboundAcks = 200;
// At most this many interim 1xx responses may precede the final one on a stream.
inline constexpr std::size_t kMaxHttp2InterimResponses = 32;

// HTTP/2 (RFC 9113) over a stream that it owns, as a client: one GET at a time, each on a new
// stream of the same connection. Server push is refused. The request carries exactly :method GET,
// :scheme, :authority, :path, user-agent, accept-encoding and the request's own fields.
//
// Every header list of a response (interim, final, trailers) may add up to kMaxResponseHeaderBytes,
// counting name, value and 32 bytes per field as SETTINGS_MAX_HEADER_LIST_SIZE does. Trailers are
// checked and dropped. A response that is malformed, whose DATA disagrees with its Content-Length,
// or that the server resets or abandons with GOAWAY fails with a text that starts "http2: ".
class Http2Codec : public Codec {
 public:
  // Takes over `stream` (which has negotiated "h2", or speaks HTTP/2 by prior knowledge) and
  // sends the connection preface with our SETTINGS. Loads libnghttp2 first, if no codec has:
  // where it cannot be loaded, fails with "http2: cannot load libnghttp2.so.14: <reason>".
  static Result<std::unique_ptr<Http2Codec>> create(std::unique_ptr<Stream> stream);
  ~Http2Codec() override;

  Http2Codec(const Http2Codec&) = delete;
  Http2Codec& operator=(const Http2Codec&) = delete;

  Result<ResponseHead> start(const Request& request) override;
  BodyRead read_body(std::span<char> buffer) override;
  bool reusable() const override;
  bool may_carry_another_request() const override;
  bool discard_body(Deadline deadline, std::size_t budget) override;
  bool ready_for_next_request() override;
  bool failed_before_response() const override { return failed_before_response_; }
  std::string_view protocol() const override { return "HTTP/2"; }

 private:
  // What the current stream waits for.
  enum class Phase {
    kIdle,          // no request yet, or the last one is over
    kAwaitingHead,  // the request is sent; interim responses are skipped until the final head
    kBody,          // the final head is in; DATA and trailers follow until END_STREAM
  };

  Http2Codec(const nghttp2_library::Functions& nghttp2, std::unique_ptr<Stream> stream);
  Result<void> open_session();

  // Sends everything the session has queued.
  Result<void> flush();
  // Flushes, then reads once from the stream (waiting until `deadline`) and feeds the session.
  // Fails when the connection is over; the error is also kept as the connection's.
  Result<void> exchange_once(Deadline deadline = Deadline::never());
  // Ends the current stream, if one is open: a body not read to its end is cancelled, and the
  // window of what the server sent of it is given back. The codec is idle afterwards.
  void end_stream();
  Result<void> fail_connection(Error error);
  // The server's SETTINGS_MAX_CONCURRENT_STREAMS lets one more stream open now.
  bool has_free_stream_slot() const;
  // The error that ends the current stream, once there is one.
  std::optional<Error> stream_failure() const;

  BodyRead conclude(BodyRead outcome);
  // The outcome of a read that took `count` bytes, all the queue held or all that came directly.
  BodyRead deliver(std::size_t count);
  std::size_t take_queued(std::span<char> destination);
  // Queues WINDOW_UPDATE for the bytes the server sent that we no longer hold, where a step is due.
  void return_window();

  // The nghttp2 callbacks, which update the state below.
  friend struct Http2Callbacks;

  const nghttp2_library::Functions& nghttp2_;
  std::unique_ptr<Stream> stream_;
  nghttp2_session* session_ = nullptr;
  std::unique_ptr<char[]> read_buffer_;  // kHttp2ReadChunkBytes
  std::string send_buffer_;

  std::optional<Error> connection_error_;
  bool goaway_received_ = false;

  // The current stream.
  std::int32_t stream_id_ = 0;
  Phase phase_ = Phase::kIdle;
  ResponseHead head_;
  std::size_t header_list_bytes_ = 0;  // of the header block being received
  std::size_t interim_responses_ = 0;
  std::optional<std::uint64_t> content_length_;
  std::uint64_t data_received_ = 0;
  bool end_stream_received_ = false;
  std::optional<Error> stream_error_;
  bool failed_before_response_ = false;  // see Codec::failed_before_response
  std::string rejected_field_;           // the name of the last field nghttp2 rejected, if it said
  std::string body_queue_;  // DATA not yet taken by the reader: [body_queue_begin_, end)
  std::size_t body_queue_begin_ = 0;
  // While read_body exchanges: the caller's buffer, which DATA fills before any goes to the queue.
  std::span<char> reader_destination_;
  std::size_t reader_filled_ = 0;
  std::optional<BodyRead> outcome_;  // the end or error of the body, repeated to later reads
};

}  // namespace httpc
