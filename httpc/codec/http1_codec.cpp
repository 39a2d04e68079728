#include "httpc/codec/http1_codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "httpc/base/ascii.h"
#include "httpc/base/header.h"
#include "httpc/base/user_agent.h"

namespace httpc {
namespace {

using ascii::to_upper;

// "proxy-authorization" as "Proxy-Authorization".
std::string capitalised(std::string_view name) {
  std::string text(name);
  bool word_start = true;
  for (char& c : text) {
    c = word_start ? to_upper(c) : c;
    word_start = c == '-';
  }
  return text;
}

bool holds_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool has_connection_option(const Http1Head& head, std::string_view option) {
  for (const Header& header : head.headers) {
    if (header.name != "connection") {
      continue;
    }
    const bool absent = for_each_list_element(header.value, [option](std::string_view element) {
      return !ascii::equals_ignoring_case(element, option);
    });
    if (!absent) {
      return true;
    }
  }
  return false;
}

// RFC 9112 section 9.3: HTTP/1.1 persists unless told to close; HTTP/1.0 only when asked to.
bool connection_persists(const Http1Head& head) {
  if (has_connection_option(head, "close")) {
    return false;
  }
  return head.minor >= 1 || has_connection_option(head, "keep-alive");
}

}  // namespace

Http1Codec::Http1Codec(std::unique_ptr<Stream> stream)
    : stream_(std::move(stream)), read_buffer_(new char[kHttp1ReadBufferBytes]) {}

Result<ResponseHead> Http1Codec::start(const Request& request) {
  if (exchanged_ && !reusable()) {
    return fail(ErrorKind::kProtocol, "connection cannot carry another request");
  }
  exchanged_ = true;
  keep_alive_ = false;
  excess_bytes_ = false;
  framing_ = BodyFraming::kNone;
  body_length_ = 0;
  body_received_ = 0;
  chunked_ = ChunkedDecoder();
  outcome_.reset();
  response_bytes_seen_ = buffered_begin_ != buffered_end_;
  failed_before_response_ = false;

  stream_->mark_input();
  if (auto sent = send(request); !sent) {
    failed_before_response_ = ended_unanswered(sent.error());
    return std::unexpected(std::move(sent.error()));
  }
  if (auto read = read_final_head(); !read) {
    failed_before_response_ = ended_unanswered(read.error());
    return std::unexpected(std::move(read.error()));
  }
  const Http1Head& head = head_parser_.head();
  const auto choice = choose_framing(head);
  if (!choice) {
    return std::unexpected(choice.error());
  }
  framing_ = choice->framing;
  body_length_ = choice->length;
  keep_alive_ = !choice->forbids_reuse && connection_persists(head);
  if (framing_ == BodyFraming::kNone ||
      (framing_ == BodyFraming::kContentLength && body_length_ == 0)) {
    excess_bytes_ = buffered_begin_ != buffered_end_;
    outcome_ = BodyRead::finished();
  }
  return ResponseHead{head.status, head.headers};
}

// Decrypted bytes alone cannot tell: a record cut short, or one a reset cut off, may have held
// the start of the answer. The stream counts what arrived below TLS.
bool Http1Codec::ended_unanswered(const Error& error) const {
  return ends_connection(error) && !response_bytes_seen_ && !stream_->data_arrived_since_mark();
}

Result<void> Http1Codec::send(const Request& request) {
  if (holds_line_break(request.target) || holds_line_break(request.authority)) {
    return fail(ErrorKind::kRefused, "refusing to send a request line with a line break");
  }
  std::string bytes = "GET " + request.target + " HTTP/1.1\r\nHost: " + request.authority +
                      "\r\nUser-Agent: " + std::string(kHttp1UserAgent) +
                      "\r\nAccept-Encoding: gzip\r\n";
  for (const Header& header : request.headers) {
    if (holds_line_break(header.name) || holds_line_break(header.value)) {
      return fail(ErrorKind::kRefused,
                  "refusing to send header " + capitalised(header.name) + " with a line break");
    }
    bytes += capitalised(header.name) + ": " + header.value + "\r\n";
  }
  bytes += "\r\n";
  // A request head is small: a server that does not take it within the stall limit has stopped
  // reading. TLS may send a KeyUpdate answer it owes ahead of these bytes.
  return stream_->write_all(bytes, Deadline::after(kWriteStallLimit));
}

// Interim responses (RFC 9110 section 15.2) are read and dropped; a 101 is an error, since the
// request asked for no upgrade.
Result<void> Http1Codec::read_final_head() {
  for (std::size_t interim = 0;; ++interim) {
    head_parser_.reset();
    while (!head_parser_.done()) {
      if (buffered_begin_ == buffered_end_) {
        if (auto read = read_more_head_bytes(); !read) {
          return read;
        }
      }
      const auto consumed = head_parser_.feed(
          std::string_view(read_buffer_.get() + buffered_begin_, buffered_end_ - buffered_begin_));
      if (!consumed) {
        return std::unexpected(consumed.error());
      }
      buffered_begin_ += *consumed;
    }
    const int status = head_parser_.head().status;
    if (status == 101) {
      return fail(ErrorKind::kProtocol, "unexpected 101 Switching Protocols response");
    }
    if (status >= 200) {
      return {};
    }
    if (interim == kMaxInterimResponses) {
      return fail(ErrorKind::kProtocol,
                  "more than " + std::to_string(kMaxInterimResponses) + " interim 1xx responses");
    }
  }
}

Result<void> Http1Codec::read_more_head_bytes() {
  buffered_begin_ = 0;
  buffered_end_ = 0;
  const auto read = stream_->read_some(std::span<char>(read_buffer_.get(), kHttp1ReadBufferBytes),
                                       Deadline::never());
  if (!read) {
    return std::unexpected(read.error());
  }
  if (*read == 0) {
    return std::unexpected(head_parser_.end_of_input_error());
  }
  buffered_end_ = *read;
  response_bytes_seen_ = true;
  return {};
}

BodyRead Http1Codec::read_body(std::span<char> buffer) {
  if (!exchanged_) {
    return BodyRead::failed(Error(ErrorKind::kProtocol, "no request has been started"));
  }
  if (outcome_) {
    return *outcome_;
  }
  if (buffer.empty()) {
    return BodyRead{};
  }
  switch (framing_) {
    case BodyFraming::kContentLength:
      return read_length_delimited(buffer);
    case BodyFraming::kChunked:
      return read_chunked(buffer);
    case BodyFraming::kUntilClose:
      return read_until_close(buffer);
    case BodyFraming::kNone:
      break;
  }
  return conclude(BodyRead::finished());
}

bool Http1Codec::reusable() const {
  return may_carry_another_request() && outcome_ && outcome_->end;
}

bool Http1Codec::may_carry_another_request() const {
  return exchanged_ && keep_alive_ && !excess_bytes_ && framing_ != BodyFraming::kUntilClose;
}

bool Http1Codec::discard_body(Deadline deadline, std::size_t budget) {
  if (!may_carry_another_request()) {
    return false;
  }
  body_deadline_ = deadline;
  std::array<char, 16 * 1024> scratch;
  std::size_t discarded = 0;
  bool ended = false;
  while (!ended && discarded <= budget) {
    // One byte past the budget is enough to tell a body that is too long.
    const std::size_t room = std::min(scratch.size(), budget - discarded + 1);
    const BodyRead read = read_body(std::span<char>(scratch).first(room));
    if (read.error) {
      break;
    }
    discarded += read.count;
    ended = read.end && discarded <= budget;
  }
  body_deadline_ = Deadline::never();
  return ended && reusable();
}

bool Http1Codec::ready_for_next_request() {
  return reusable() && buffered_begin_ == buffered_end_ && !stream_->has_pending_input();
}

std::size_t Http1Codec::take_buffered(std::span<char> destination) {
  const std::size_t count = std::min(destination.size(), buffered_end_ - buffered_begin_);
  std::memcpy(destination.data(), read_buffer_.get() + buffered_begin_, count);
  buffered_begin_ += count;
  return count;
}

BodyRead Http1Codec::conclude(BodyRead outcome) {
  outcome_ = BodyRead{0, outcome.end, outcome.error};
  return outcome;
}

BodyRead Http1Codec::read_length_delimited(std::span<char> buffer) {
  const std::uint64_t remaining = body_length_ - body_received_;
  const std::span<char> room =
      remaining < buffer.size() ? buffer.first(static_cast<std::size_t>(remaining)) : buffer;
  std::size_t count = 0;
  if (buffered_begin_ != buffered_end_) {
    count = take_buffered(room);
  } else {
    const auto read = stream_->read_some(room, body_deadline_);
    if (!read) {
      return conclude(BodyRead::failed(read.error()));
    }
    if (*read == 0) {
      return conclude(BodyRead::failed(content_length_eof_error(body_received_, body_length_)));
    }
    count = *read;
  }
  body_received_ += count;
  if (body_received_ == body_length_) {
    excess_bytes_ = buffered_begin_ != buffered_end_;
    return conclude(BodyRead::finished(count));
  }
  return BodyRead::bytes(count);
}

BodyRead Http1Codec::read_until_close(std::span<char> buffer) {
  if (buffered_begin_ != buffered_end_) {
    return BodyRead::bytes(take_buffered(buffer));
  }
  const auto read = stream_->read_some(buffer, body_deadline_);
  if (!read) {
    return conclude(BodyRead::failed(read.error()));
  }
  if (*read == 0) {
    return conclude(BodyRead::finished());
  }
  return BodyRead::bytes(*read);
}

// Buffered bytes are decoded into the caller's buffer; later ones are read into it and decoded
// in place. Reads that carry only framing continue until data, the end or an error comes; the
// decoder's ceilings bound how long that can go on. The decoder is asked first even with nothing
// buffered: a fault it found after the data of the last read is reported now, before the stream
// is read (and perhaps waited on) again.
BodyRead Http1Codec::read_chunked(std::span<char> buffer) {
  {
    const auto progress =
        chunked_.decode(std::span<const char>(read_buffer_.get() + buffered_begin_,
                                              buffered_end_ - buffered_begin_),
                        buffer);
    if (!progress) {
      return conclude(BodyRead::failed(progress.error()));
    }
    buffered_begin_ += progress->consumed;
    if (chunked_.done()) {
      excess_bytes_ = buffered_begin_ != buffered_end_;
      return conclude(BodyRead::finished(progress->produced));
    }
    if (progress->produced > 0) {
      return BodyRead::bytes(progress->produced);
    }
  }
  while (true) {
    const auto read = stream_->read_some(buffer, body_deadline_);
    if (!read) {
      return conclude(BodyRead::failed(read.error()));
    }
    if (*read == 0) {
      // A close that cuts only the trailers off has lost no body byte.
      if (chunked_.past_last_chunk_line()) {
        keep_alive_ = false;
        return conclude(BodyRead::finished());
      }
      return conclude(BodyRead::failed(chunked_eof_error()));
    }
    const auto progress = chunked_.decode(buffer.first(*read), buffer);
    if (!progress) {
      return conclude(BodyRead::failed(progress.error()));
    }
    if (chunked_.done()) {
      excess_bytes_ = progress->consumed < *read;
      return conclude(BodyRead::finished(progress->produced));
    }
    if (progress->produced > 0) {
      return BodyRead::bytes(progress->produced);
    }
  }
}

}  // namespace httpc
