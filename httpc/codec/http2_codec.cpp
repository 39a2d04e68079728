#include "httpc/codec/http2_codec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "httpc/base/ascii.h"
#include "httpc/base/text.h"
#include "httpc/base/user_agent.h"
#include "httpc/codec/nghttp2_library.h"

namespace httpc {
namespace {

// Output of the session is gathered up to this many bytes before one write.
constexpr std::size_t kSendBatchBytes = 64 * 1024;
// RFC 9113 section 6.5.2: a field counts as its name, its value and 32 bytes.
constexpr std::size_t kFieldOverheadBytes = 32;
// Frames that came while no request was open (SETTINGS, PING, WINDOW_UPDATE, the tail of a
// cancelled stream, a GOAWAY) are taken in before the next request, in at most this many reads;
// more means a server that floods an idle connection.
constexpr std::size_t kMaxIdleReads = 16;
// A TLS record whose first bytes have arrived is whole within this on any working link; a read of
// the idle connection that waits longer is given up, and the connection with it.
constexpr auto kIdleRecordTime = std::chrono::milliseconds(100);
// An error text quotes at most this much of a rejected field's name.
constexpr std::size_t kMaxQuotedFieldNameBytes = 100;

using ascii::lower_cased;

std::string library_error_text(const nghttp2_library::Functions& nghttp2, int library_error) {
  return lower_cased(nghttp2.strerror(library_error));
}

// The error codes of RFC 9113 section 7, in words.
std::string error_code_text(std::uint32_t code) {
  switch (code) {
    case NGHTTP2_NO_ERROR:
      return "no error";
    case NGHTTP2_PROTOCOL_ERROR:
      return "protocol error";
    case NGHTTP2_INTERNAL_ERROR:
      return "internal error";
    case NGHTTP2_FLOW_CONTROL_ERROR:
      return "flow control error";
    case NGHTTP2_SETTINGS_TIMEOUT:
      return "settings timeout";
    case NGHTTP2_STREAM_CLOSED:
      return "stream closed";
    case NGHTTP2_FRAME_SIZE_ERROR:
      return "frame size error";
    case NGHTTP2_REFUSED_STREAM:
      return "refused stream";
    case NGHTTP2_CANCEL:
      return "cancel";
    case NGHTTP2_COMPRESSION_ERROR:
      return "compression error";
    case NGHTTP2_CONNECT_ERROR:
      return "connect error";
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return "enhance your calm";
    case NGHTTP2_INADEQUATE_SECURITY:
      return "inadequate security";
    case NGHTTP2_HTTP_1_1_REQUIRED:
      return "http/1.1 required";
  }
  return "unknown error code " + std::to_string(code);
}

std::string_view as_text(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

nghttp2_nv field(std::string_view name, std::string_view value,
                 std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
  // nghttp2 copies the fields (no NO_COPY flag), so it never writes through these pointers.
  return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
          name.size(), value.size(), flags};
}

Error malformed(std::string_view detail) {
  return Error(ErrorKind::kProtocol,
               "http2: malformed response from server: " + std::string(detail));
}

Error mismatched_length(std::uint64_t content_length) {
  return malformed("body length does not match content-length " + std::to_string(content_length));
}

Error closed_early() {
  return Error(ErrorKind::kUnexpectedEof,
               "http2: connection closed before the response was complete");
}

}  // namespace

struct Http2Callbacks {
  using Phase = Http2Codec::Phase;

  static Http2Codec& codec(void* user_data) { return *static_cast<Http2Codec*>(user_data); }

  static bool is_current(const Http2Codec& self, std::int32_t stream_id) {
    return self.phase_ != Phase::kIdle && stream_id == self.stream_id_;
  }

  // No header block of the current response has arrived, not even an interim one: a request
  // that fails now may go once more elsewhere, as nothing of an answer to it can have been seen.
  static bool nothing_answered(const Http2Codec& self) {
    return self.phase_ == Phase::kAwaitingHead && self.interim_responses_ == 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Codec& self = codec(user_data);
    if (is_current(self, frame->hd.stream_id)) {
      self.header_list_bytes_ = 0;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    Http2Codec& self = codec(user_data);
    if (!is_current(self, frame->hd.stream_id) || self.stream_error_) {
      return 0;
    }
    self.header_list_bytes_ += name_length + value_length + kFieldOverheadBytes;
    if (self.header_list_bytes_ > kMaxResponseHeaderBytes) {
      self.stream_error_.emplace(ErrorKind::kHeadersTooLarge,
                                 "http2: response headers exceed 10 MiB");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (self.phase_ != Phase::kAwaitingHead) {
      return 0;  // trailers are counted, then dropped
    }
    const std::string_view field_name = as_text(name, name_length);
    const std::string_view field_value = as_text(value, value_length);
    if (field_name == ":status") {
      // nghttp2 has checked that it is three digits.
      int status = 0;
      std::from_chars(field_value.data(), field_value.data() + field_value.size(), status);
      self.head_.status = status;
      return 0;
    }
    if (field_name.starts_with(':')) {
      return 0;  // nghttp2 rejects any other pseudo-header in a response
    }
    self.head_.headers.push_back({std::string(field_name), std::string(field_value)});
    return 0;
  }

  static void on_headers_received(Http2Codec& self, nghttp2_session* session) {
    if (self.phase_ != Phase::kAwaitingHead) {
      return;  // trailers
    }
    if (self.head_.status >= 100 && self.head_.status < 200) {
      self.head_ = ResponseHead{};
      if (++self.interim_responses_ > kMaxHttp2InterimResponses) {
        self.stream_error_ = malformed("more than " + std::to_string(kMaxHttp2InterimResponses) +
                                       " interim responses");
        self.nghttp2_.submit_rst_stream(session, NGHTTP2_FLAG_NONE, self.stream_id_,
                                        NGHTTP2_PROTOCOL_ERROR);
      }
      return;
    }
    self.phase_ = Phase::kBody;
    if (const auto length = self.head_.find("content-length")) {
      // nghttp2 has checked that it is a number and that DATA matches it.
      std::uint64_t parsed = 0;
      std::from_chars(length->data(), length->data() + length->size(), parsed);
      self.content_length_ = parsed;
    }
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Http2Codec& self = codec(user_data);
    const bool current = is_current(self, frame->hd.stream_id);
    switch (frame->hd.type) {
      case NGHTTP2_GOAWAY:
        self.goaway_received_ = true;
        if (self.phase_ != Phase::kIdle && !self.end_stream_received_ && !self.stream_error_ &&
            frame->goaway.last_stream_id < self.stream_id_) {
          self.failed_before_response_ = nothing_answered(self);
          self.stream_error_.emplace(ErrorKind::kConnectionReset,
                                     "http2: server sent GOAWAY (" +
                                         error_code_text(frame->goaway.error_code) +
                                         ") without processing the request");
        }
        return 0;
      case NGHTTP2_RST_STREAM:
        if (current && !self.end_stream_received_ && !self.stream_error_) {
          self.failed_before_response_ =
              frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM && nothing_answered(self);
          self.stream_error_.emplace(
              ErrorKind::kConnectionReset,
              "http2: stream reset by server: " + error_code_text(frame->rst_stream.error_code));
        }
        return 0;
      case NGHTTP2_HEADERS:
        if (current && !self.stream_error_) {
          on_headers_received(self, session);
        }
        break;
      case NGHTTP2_DATA:
        break;
      default:
        return 0;
    }
    if (current && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !self.stream_error_) {
      self.end_stream_received_ = true;
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t length, void* user_data) {
    Http2Codec& self = codec(user_data);
    if (!is_current(self, stream_id) || self.stream_error_) {
      return 0;  // no reader will take these bytes; never held, their window goes straight back
    }
    self.data_received_ += length;
    if (self.body_queue_begin_ == self.body_queue_.size()) {
      self.body_queue_.clear();
      self.body_queue_begin_ = 0;
      // A reader is waiting and nothing is queued ahead of these bytes: they go straight to it.
      const std::size_t direct =
          std::min(length, self.reader_destination_.size() - self.reader_filled_);
      if (direct > 0) {
        std::memcpy(self.reader_destination_.data() + self.reader_filled_, data, direct);
        self.reader_filled_ += direct;
        data += direct;
        length -= direct;
      }
    }
    self.body_queue_.append(as_text(data, length));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data) {
    Http2Codec& self = codec(user_data);
    if (!is_current(self, stream_id) || self.end_stream_received_ || self.stream_error_) {
      return 0;
    }
    // Neither END_STREAM nor the server's RST_STREAM: nghttp2 reset the stream for breaking the
    // rules of HTTP messaging, most often a body that disagrees with its Content-Length.
    if (self.content_length_ && self.data_received_ != *self.content_length_) {
      self.stream_error_ = mismatched_length(*self.content_length_);
    } else {
      self.stream_error_ = malformed(error_code_text(error_code));
    }
    return 0;
  }

  // nghttp2 found a frame against the rules; it resets the stream or ends the connection.
  static int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame* frame, int library_error,
                                   void* user_data) {
    Http2Codec& self = codec(user_data);
    if (!is_current(self, frame->hd.stream_id) || self.stream_error_) {
      return 0;
    }
    if (frame->hd.type == NGHTTP2_DATA && self.content_length_) {
      self.stream_error_ = mismatched_length(*self.content_length_);
    } else if (library_error == NGHTTP2_ERR_HTTP_HEADER && !self.rejected_field_.empty()) {
      self.stream_error_ = malformed("invalid header field " + quote(self.rejected_field_));
    } else if (library_error == NGHTTP2_ERR_HTTP_MESSAGING && frame->hd.type == NGHTTP2_HEADERS &&
               self.phase_ == Phase::kAwaitingHead && self.head_.status == 0) {
      self.stream_error_ = malformed("missing :status");
    } else {
      self.stream_error_ = malformed(library_error_text(self.nghttp2_, library_error));
    }
    return 0;
  }

  // A regular field that RFC 9113 forbids (a bad character, surrounding white space, a
  // connection-specific name) makes the whole response malformed.
  static int on_invalid_header(nghttp2_session*, const nghttp2_frame* frame,
                               const std::uint8_t* name, std::size_t name_length,
                               const std::uint8_t*, std::size_t, std::uint8_t, void* user_data) {
    Http2Codec& self = codec(user_data);
    if (is_current(self, frame->hd.stream_id) && !self.stream_error_) {
      self.stream_error_ =
          malformed("invalid header field " +
                    quote_start(as_text(name, name_length), kMaxQuotedFieldNameBytes));
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  // nghttp2 names a field it rejects only in this diagnostic, which reads "...: frame type: 1,
  // stream: 1, name: [connection], value: [close]".
  static int on_error(nghttp2_session*, int library_error, const char* message, std::size_t length,
                      void* user_data) {
    Http2Codec& self = codec(user_data);
    self.rejected_field_.clear();
    if (library_error != NGHTTP2_ERR_HTTP_HEADER) {
      return 0;
    }
    const std::string_view text(message, length);
    constexpr std::string_view kNameStart = "name: [";
    const std::size_t start = text.find(kNameStart);
    const std::size_t end = text.find("], value: [", start);
    if (start != std::string_view::npos && end != std::string_view::npos) {
      const std::size_t name_start = start + kNameStart.size();
      self.rejected_field_ =
          text.substr(name_start, std::min(end - name_start, kMaxQuotedFieldNameBytes));
    }
    return 0;
  }

  // Our own GOAWAY with an error code: the session found the server breaking the protocol.
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Codec& self = codec(user_data);
    if (frame->hd.type != NGHTTP2_GOAWAY || frame->goaway.error_code == NGHTTP2_NO_ERROR ||
        self.connection_error_) {
      return 0;
    }
    std::string text = "http2: protocol error by server: ";
    if (frame->goaway.opaque_data_len > 0) {
      // nghttp2's words, escaped all the same: no text that is not ours reaches an error raw.
      text +=
          escaped(lower_cased(as_text(frame->goaway.opaque_data, frame->goaway.opaque_data_len)));
    } else {
      text += error_code_text(frame->goaway.error_code);
    }
    self.connection_error_.emplace(ErrorKind::kProtocol, std::move(text));
    return 0;
  }
};

Http2Codec::Http2Codec(const nghttp2_library::Functions& nghttp2, std::unique_ptr<Stream> stream)
    : nghttp2_(nghttp2), stream_(std::move(stream)), read_buffer_(new char[kHttp2ReadChunkBytes]) {}

Http2Codec::~Http2Codec() {
  nghttp2_.session_del(session_);
}

Result<std::unique_ptr<Http2Codec>> Http2Codec::create(std::unique_ptr<Stream> stream) {
  const Result<nghttp2_library::Functions>& nghttp2 = nghttp2_library::functions();
  if (!nghttp2) {
    return std::unexpected(nghttp2.error().with_context("http2"));
  }
  std::unique_ptr<Http2Codec> codec(new Http2Codec(*nghttp2, std::move(stream)));
  if (auto opened = codec->open_session(); !opened) {
    return std::unexpected(opened.error());
  }
  return Result<std::unique_ptr<Http2Codec>>(std::move(codec));
}

Result<void> Http2Codec::open_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_.session_callbacks_new(&callbacks) != 0) {
    return fail(ErrorKind::kIo, "http2: out of memory");
  }
  nghttp2_.session_callbacks_set_on_begin_headers_callback(callbacks,
                                                           &Http2Callbacks::on_begin_headers);
  nghttp2_.session_callbacks_set_on_header_callback(callbacks, &Http2Callbacks::on_header);
  nghttp2_.session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Callbacks::on_frame_recv);
  nghttp2_.session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                             &Http2Callbacks::on_data_chunk_recv);
  nghttp2_.session_callbacks_set_on_stream_close_callback(callbacks,
                                                          &Http2Callbacks::on_stream_close);
  nghttp2_.session_callbacks_set_on_invalid_frame_recv_callback(
      callbacks, &Http2Callbacks::on_invalid_frame_recv);
  nghttp2_.session_callbacks_set_on_invalid_header_callback(callbacks,
                                                            &Http2Callbacks::on_invalid_header);
  nghttp2_.session_callbacks_set_on_frame_send_callback(callbacks, &Http2Callbacks::on_frame_send);
  nghttp2_.session_callbacks_set_error_callback2(callbacks, &Http2Callbacks::on_error);

  nghttp2_option* options = nullptr;
  if (nghttp2_.option_new(&options) != 0) {
    nghttp2_.session_callbacks_del(callbacks);
    return fail(ErrorKind::kIo, "http2: out of memory");
  }
  // Window goes back to the server only as the reader takes bytes (return_window), so that a slow
  // reader holds the server back instead of growing our memory.
  nghttp2_.option_set_no_auto_window_update(options, 1);
  nghttp2_.option_set_max_continuations(options, kHttp2MaxContinuations);
  nghttp2_.option_set_max_outbound_ack(options, kHttp2MaxOutboundAcks);

  const int created = nghttp2_.session_client_new2(&session_, callbacks, this, options);
  nghttp2_.option_del(options);
  nghttp2_.session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    return fail(ErrorKind::kIo, "http2: " + library_error_text(nghttp2_, created));
  }

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kHttp2StreamWindowBytes},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxResponseHeaderBytes},
  };
  if (const int rv =
          nghttp2_.submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
      rv != 0) {
    return fail(ErrorKind::kIo, "http2: " + library_error_text(nghttp2_, rv));
  }
  if (const int rv = nghttp2_.session_set_local_window_size(
          session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(kHttp2ConnectionWindowBytes));
      rv != 0) {
    return fail(ErrorKind::kIo, "http2: " + library_error_text(nghttp2_, rv));
  }
  return flush();
}

Result<void> Http2Codec::fail_connection(Error error) {
  if (!connection_error_) {
    connection_error_ = std::move(error);
  }
  return std::unexpected(*connection_error_);
}

Result<void> Http2Codec::flush() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t produced = nghttp2_.session_mem_send(session_, &data);
    if (produced < 0) {
      return fail_connection(
          Error(ErrorKind::kProtocol,
                "http2: " + library_error_text(nghttp2_, static_cast<int>(produced))));
    }
    if (produced > 0) {
      send_buffer_.append(as_text(data, static_cast<std::size_t>(produced)));
    }
    if (send_buffer_.size() >= kSendBatchBytes || (produced == 0 && !send_buffer_.empty())) {
      auto written = stream_->write_all(send_buffer_, Deadline::after(kWriteStallLimit));
      send_buffer_.clear();
      if (!written && written.error().kind() == ErrorKind::kTimeout) {
        return fail_connection(
            Error(ErrorKind::kTimeout, "http2: server stopped reading the connection for " +
                                           std::to_string(kWriteStallLimit.count()) + " s"));
      }
      if (!written) {
        return fail_connection(written.error());
      }
    }
    if (produced == 0) {
      return {};
    }
  }
}

Result<void> Http2Codec::exchange_once(Deadline deadline) {
  if (connection_error_) {
    return std::unexpected(*connection_error_);
  }
  if (auto flushed = flush(); !flushed) {
    return flushed;
  }
  if (connection_error_) {
    return std::unexpected(*connection_error_);
  }
  if (nghttp2_.session_want_read(session_) == 0) {
    return fail_connection(closed_early());
  }
  auto count =
      stream_->read_some(std::span<char>(read_buffer_.get(), kHttp2ReadChunkBytes), deadline);
  if (!count) {
    return fail_connection(count.error());
  }
  if (*count == 0) {
    return fail_connection(closed_early());
  }
  const ssize_t processed = nghttp2_.session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(read_buffer_.get()), *count);
  if (processed < 0) {
    return fail_connection(
        Error(ErrorKind::kProtocol,
              "http2: " + library_error_text(nghttp2_, static_cast<int>(processed))));
  }
  return_window();
  // Answer at once what the server's frames ask for (SETTINGS and PING acknowledgements).
  return flush();
}

std::optional<Error> Http2Codec::stream_failure() const {
  if (stream_error_) {
    return stream_error_;
  }
  return connection_error_;
}

void Http2Codec::end_stream() {
  if (phase_ != Phase::kIdle) {
    // A body left unread: stop the server sending it, and give back the window of what it sent.
    if (!end_stream_received_ && !stream_error_) {
      nghttp2_.submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id_, NGHTTP2_CANCEL);
    }
  }
  phase_ = Phase::kIdle;
  head_ = ResponseHead{};
  header_list_bytes_ = 0;
  interim_responses_ = 0;
  content_length_.reset();
  data_received_ = 0;
  end_stream_received_ = false;
  stream_error_.reset();
  failed_before_response_ = false;
  body_queue_.clear();
  body_queue_begin_ = 0;
  outcome_.reset();
  return_window();  // of an unread body just dropped
}

Result<ResponseHead> Http2Codec::start(const Request& request) {
  if (connection_error_) {
    return std::unexpected(*connection_error_);
  }
  end_stream();

  std::vector<nghttp2_nv> fields = {
      field(":method", "GET"),
      field(":scheme", request.scheme),
      field(":authority", request.authority),
      field(":path", request.target),
      field("user-agent", kHttp2UserAgent),
      field("accept-encoding", "gzip"),
  };
  for (const Header& header : request.headers) {
    // Credentials stay out of the HPACK tables of intermediaries (RFC 7541 section 7.1.3).
    const bool secret = header.name == "authorization" || header.name == "proxy-authorization";
    fields.push_back(
        field(header.name, header.value, secret ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE));
  }
  const std::int32_t stream_id =
      nghttp2_.submit_request(session_, nullptr, fields.data(), fields.size(), nullptr, nullptr);
  if (stream_id < 0) {
    return fail(ErrorKind::kConnectionReset,
                "http2: cannot start a request: " + library_error_text(nghttp2_, stream_id));
  }
  stream_id_ = stream_id;
  phase_ = Phase::kAwaitingHead;

  // Anything read from here on may answer the request.
  stream_->mark_input();
  Result<void> step = flush();
  if (step && nghttp2_.session_find_stream(session_, stream_id_) == nullptr) {
    // nghttp2 holds the request back while the server's limit of concurrent streams is reached,
    // until the server raises it: a wait nothing bounds. It never left, so it may go elsewhere.
    failed_before_response_ = true;
    return fail(ErrorKind::kProtocol, "http2: server allows no new stream");
  }
  while (step && phase_ == Phase::kAwaitingHead) {
    if (auto failure = stream_failure()) {
      return std::unexpected(std::move(*failure));
    }
    step = exchange_once();
  }
  if (!step) {
    // A close or a reset before any byte came: no frame of an answer can have been sent.
    if (!stream_error_ && ends_connection(step.error()) && !stream_->data_arrived_since_mark()) {
      failed_before_response_ = true;
    }
    return std::unexpected(stream_error_ ? *stream_error_ : step.error());
  }
  return head_;
}

// Streams are opened one at a time: the last one, while it is open, is the only one in use.
bool Http2Codec::has_free_stream_slot() const {
  const std::uint32_t in_use =
      stream_id_ != 0 && nghttp2_.session_find_stream(session_, stream_id_) != nullptr ? 1 : 0;
  return nghttp2_.session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) >
         in_use;
}

std::size_t Http2Codec::take_queued(std::span<char> destination) {
  const std::size_t count = std::min(destination.size(), body_queue_.size() - body_queue_begin_);
  std::memcpy(destination.data(), body_queue_.data() + body_queue_begin_, count);
  body_queue_begin_ += count;
  if (body_queue_begin_ == body_queue_.size()) {
    body_queue_.clear();
    body_queue_begin_ = 0;
  }
  return_window();
  return count;
}

// The owed window is what nghttp2 counts as received and not yet returned (DATA and padding, of
// every stream on the connection) less what the body queue still holds, so each byte goes back
// exactly once, whether the reader took it, it was dropped, or it was padding. nghttp2's own
// threshold (half the window) would let the server's window drain to half before any came back.
void Http2Codec::return_window() {
  const auto held = static_cast<std::int64_t>(body_queue_.size() - body_queue_begin_);
  const auto give_back = [&](std::int32_t stream_id, std::int32_t received) {
    const std::int64_t owed = std::int64_t{received} - held;
    if (owed >= static_cast<std::int64_t>(kHttp2WindowUpdateStepBytes)) {
      // Fails only without memory; the window update then is just late.
      nghttp2_.submit_window_update(session_, NGHTTP2_FLAG_NONE, stream_id,
                                    static_cast<std::int32_t>(owed));
    }
  };
  give_back(0, nghttp2_.session_get_effective_recv_data_length(session_));
  if (phase_ != Phase::kIdle) {
    // -1, and nothing owed, once the stream is closed.
    give_back(stream_id_,
              nghttp2_.session_get_stream_effective_recv_data_length(session_, stream_id_));
  }
}

BodyRead Http2Codec::conclude(BodyRead outcome) {
  outcome_ = outcome;
  outcome_->count = 0;
  return outcome;
}

BodyRead Http2Codec::deliver(std::size_t count) {
  if (body_queue_begin_ < body_queue_.size()) {
    return BodyRead::bytes(count);
  }
  if (end_stream_received_) {
    return conclude(BodyRead::finished(count));
  }
  if (stream_error_) {
    return conclude(BodyRead::failed(*stream_error_, count));
  }
  return BodyRead::bytes(count);
}

BodyRead Http2Codec::read_body(std::span<char> buffer) {
  if (outcome_) {
    return *outcome_;
  }
  if (phase_ != Phase::kBody) {
    return conclude(BodyRead::failed(Error(ErrorKind::kProtocol, "http2: no response to read")));
  }
  for (;;) {
    if (body_queue_begin_ < body_queue_.size()) {
      return deliver(take_queued(buffer));
    }
    if (end_stream_received_) {
      return conclude(BodyRead::finished());
    }
    if (auto failure = stream_failure()) {
      return conclude(BodyRead::failed(std::move(*failure)));
    }
    reader_destination_ = buffer;
    reader_filled_ = 0;
    auto step = exchange_once();
    const std::size_t direct = reader_filled_;
    reader_destination_ = {};
    reader_filled_ = 0;
    if (direct > 0) {
      // Any failure of this exchange is reported by the next call, after these bytes.
      return deliver(direct);
    }
    if (!step && body_queue_begin_ == body_queue_.size()) {
      return conclude(BodyRead::failed(stream_error_ ? *stream_error_ : step.error()));
    }
  }
}

bool Http2Codec::reusable() const {
  return (phase_ == Phase::kIdle || (outcome_ && outcome_->end)) && may_carry_another_request();
}

bool Http2Codec::may_carry_another_request() const {
  return !goaway_received_ && !connection_error_ &&
         nghttp2_.session_check_request_allowed(session_) != 0;
}

bool Http2Codec::discard_body(Deadline, std::size_t) {
  if (!may_carry_another_request()) {
    return false;
  }
  end_stream();
  // The cancel goes out now, so that the server stops sending the body while we are away.
  return flush().has_value() && may_carry_another_request();
}

bool Http2Codec::ready_for_next_request() {
  for (std::size_t reads = 0; reusable() && stream_->has_pending_input(); ++reads) {
    if (reads == kMaxIdleReads) {
      return false;  // a server that keeps sending to an idle connection
    }
    if (!exchange_once(Deadline::after(kIdleRecordTime))) {
      return false;
    }
  }
  // A request with no stream to go on would wait until the server lifts its limit, if ever.
  return reusable() && has_free_stream_slot();
}

}  // namespace httpc
