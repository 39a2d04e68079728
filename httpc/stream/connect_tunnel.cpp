#include "httpc/stream/connect_tunnel.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "httpc/base/http1_head.h"
#include "httpc/base/text.h"
#include "httpc/base/user_agent.h"

namespace httpc {
namespace {

// Bytes asked of the proxy stream per read while its answer is awaited.
constexpr std::size_t kAnswerReadBytes = 4096;

// A reason phrase is shown up to this many bytes, so that the error stays one short line.
constexpr std::size_t kMaxReasonShown = 128;

// The tunnel when the proxy's answer and the first bytes through the tunnel came in one read:
// those bytes are read first, then the proxy stream.
class TunnelStream final : public Stream {
 public:
  TunnelStream(std::unique_ptr<Stream> proxy_stream, std::string early_bytes)
      : proxy_stream_(std::move(proxy_stream)), early_bytes_(std::move(early_bytes)) {}

  Result<std::size_t> read_some(std::span<char> buffer, Deadline deadline) override {
    if (early_offset_ == early_bytes_.size()) {
      return proxy_stream_->read_some(buffer, deadline);
    }
    const std::size_t count = std::min(buffer.size(), early_bytes_.size() - early_offset_);
    std::memcpy(buffer.data(), early_bytes_.data() + early_offset_, count);
    early_offset_ += count;
    if (early_offset_ == early_bytes_.size()) {
      early_bytes_ = std::string();
      early_offset_ = 0;
    }
    return count;
  }

  Result<void> write_all(std::string_view bytes, Deadline deadline) override {
    return proxy_stream_->write_all(bytes, deadline);
  }

  std::string_view negotiated_protocol() const override {
    return proxy_stream_->negotiated_protocol();
  }

  bool has_pending_input() const override {
    return early_offset_ < early_bytes_.size() || proxy_stream_->has_pending_input();
  }

  // Early bytes still unread at the mark came after the proxy's answer, through the tunnel:
  // when they are read they count as arrived.
  void mark_input() override {
    early_unread_at_mark_ = early_offset_ < early_bytes_.size();
    proxy_stream_->mark_input();
  }
  bool data_arrived_since_mark() const override {
    return early_unread_at_mark_ || proxy_stream_->data_arrived_since_mark();
  }
  bool holds_unread_bytes() const override {
    return early_offset_ < early_bytes_.size() || proxy_stream_->holds_unread_bytes();
  }

 private:
  std::unique_ptr<Stream> proxy_stream_;
  std::string early_bytes_;
  std::size_t early_offset_ = 0;
  bool early_unread_at_mark_ = true;
};

// Whether `authority` can stand in the request line and the Host field as it is.
bool is_sendable_authority(std::string_view authority) {
  if (authority.empty()) {
    return false;
  }
  return std::ranges::none_of(authority, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

std::string connect_request(std::string_view authority,
                            const std::optional<Credentials>& credentials) {
  std::string request = "CONNECT ";
  request += authority;
  request += " HTTP/1.1\r\nHost: ";
  request += authority;
  request += "\r\nUser-Agent: ";
  request += kHttp1UserAgent;
  request += "\r\n";
  if (credentials) {
    request += "Proxy-Authorization: ";
    request += basic_credentials(*credentials);
    request += "\r\n";
  }
  request += "\r\n";
  return request;
}

std::string status_line_text(int status, std::string_view reason) {
  std::string text = std::to_string(status);
  if (!reason.empty()) {
    text += ' ';
    // The proxy chose these bytes: escaped, a control byte in them cannot reach a terminal.
    text += escaped(reason, kMaxReasonShown);
  }
  return text;
}

// 101 is no interim answer: it would switch the connection to another protocol.
bool is_interim(int status) {
  return status >= 100 && status < 200 && status != 101;
}

}  // namespace

Result<std::unique_ptr<Stream>> open_connect_tunnel(
    std::unique_ptr<Stream> proxy_stream, std::string_view target_authority,
    const std::optional<Credentials>& proxy_credentials, Deadline deadline) {
  if (!is_sendable_authority(target_authority)) {
    return fail(ErrorKind::kProxy,
                "invalid CONNECT target " + quote_start(target_authority, kMaxShownHostBytes));
  }
  const auto timed_out = [] {
    return fail(ErrorKind::kTimeout, "proxy did not answer CONNECT in time");
  };
  if (deadline.expired()) {
    return timed_out();
  }
  if (Result<void> sent =
          proxy_stream->write_all(connect_request(target_authority, proxy_credentials), deadline);
      !sent) {
    return std::unexpected(sent.error().with_context("sending CONNECT to the proxy"));
  }

  Http1HeadParser parser(kMaxConnectAnswerBytes);
  std::string unparsed;          // read, but not yet taken by the parser
  std::size_t answer_bytes = 0;  // read so far, interim answers included
  std::array<char, kAnswerReadBytes> chunk;
  for (;;) {
    while (!unparsed.empty() && !parser.done()) {
      const Result<std::size_t> consumed = parser.feed(unparsed);
      if (!consumed) {
        return fail(ErrorKind::kProxy,
                    "invalid answer to CONNECT from the proxy: " + consumed.error().text());
      }
      if (*consumed == 0) {
        break;
      }
      unparsed.erase(0, *consumed);
    }
    if (parser.done()) {
      const Http1Head& head = parser.head();
      if (is_interim(head.status)) {
        parser.reset();
        continue;
      }
      if (head.status < 200 || head.status > 299) {
        return fail(ErrorKind::kProxy,
                    "proxy refused CONNECT: " + status_line_text(head.status, head.reason));
      }
      if (unparsed.empty()) {
        return proxy_stream;
      }
      return std::make_unique<TunnelStream>(std::move(proxy_stream), std::move(unparsed));
    }
    if (answer_bytes >= kMaxConnectAnswerBytes) {
      return fail(ErrorKind::kProxy, "proxy's answer to CONNECT is longer than " +
                                         std::to_string(kMaxConnectAnswerBytes) + " bytes");
    }
    if (deadline.expired()) {
      return timed_out();
    }
    const std::size_t wanted = std::min(chunk.size(), kMaxConnectAnswerBytes - answer_bytes);
    const Result<std::size_t> count =
        proxy_stream->read_some(std::span(chunk).first(wanted), deadline);
    if (!count) {
      return std::unexpected(count.error().with_context("reading the proxy's answer to CONNECT"));
    }
    if (*count == 0) {
      if (answer_bytes == 0) {
        return fail(ErrorKind::kProxy, "proxy closed the connection before answering CONNECT");
      }
      // Bytes that cannot begin a status line say more than the close does.
      if (const Error cut_short = parser.end_of_input_error();
          cut_short.kind() == ErrorKind::kProtocol) {
        return fail(ErrorKind::kProxy,
                    "invalid answer to CONNECT from the proxy: " + cut_short.text());
      }
      return fail(ErrorKind::kProxy,
                  "proxy closed the connection in the middle of its answer to CONNECT");
    }
    answer_bytes += *count;
    unparsed.append(chunk.data(), *count);
  }
}

}  // namespace httpc
