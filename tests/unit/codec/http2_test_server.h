#pragma once

// An in-process HTTP/2 server for the codec's tests: an nghttp2 server session on its own thread,
// joined to the client by an in-memory connection. Each request is answered by a handler that
// queues steps (frames, raw bytes, a close); each step runs once the previous one is written out.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "httpc/base/header.h"
#include "httpc/stream/stream.h"

namespace httpc::testing {

// A read waits at most this long for bytes, so that a test that goes wrong ends instead of hanging.
inline constexpr std::chrono::seconds kPipeWaitLimit{10};

// One direction of an in-memory connection. Unbounded, so that a writer never waits and the server
// runs as far ahead as flow control lets it.
class BytePipe {
 public:
  void write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    if (begin_ == bytes_.size()) {
      bytes_.clear();
      begin_ = 0;
    }
    bytes_.append(bytes);
    ready_.notify_all();
  }

  // At least one byte, or 0 once closed and drained.
  Result<std::size_t> read(std::span<char> buffer) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, kPipeWaitLimit, [&] { return closed_ || begin_ < bytes_.size(); })) {
      return fail(ErrorKind::kTimeout, "test pipe: no bytes within the wait limit");
    }
    const std::size_t count = std::min(buffer.size(), bytes_.size() - begin_);
    std::memcpy(buffer.data(), bytes_.data() + begin_, count);
    begin_ += count;
    if (begin_ > bytes_.size() / 2) {
      bytes_.erase(0, begin_);
      begin_ = 0;
    }
    return count;
  }

  // True when a read would not wait.
  bool ready() {
    std::lock_guard lock(mutex_);
    return closed_ || begin_ < bytes_.size();
  }

  // True when bytes wait to be read.
  bool holds_bytes() {
    std::lock_guard lock(mutex_);
    return begin_ < bytes_.size();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string bytes_;
  std::size_t begin_ = 0;
  bool closed_ = false;
};

// One end of an in-memory connection; destroying it closes both directions.
class PipeStream : public Stream {
 public:
  PipeStream(std::shared_ptr<BytePipe> in, std::shared_ptr<BytePipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeStream() override {
    out_->close();
    in_->close();
  }

  Result<std::size_t> read_some(std::span<char> buffer, Deadline) override {
    auto read = in_->read(buffer);
    if (read) {
      received_ += *read;
    }
    return read;
  }
  Result<void> write_all(std::string_view bytes, Deadline) override {
    out_->write(bytes);
    return {};
  }
  std::string_view negotiated_protocol() const override { return "h2"; }
  bool has_pending_input() const override { return in_->ready(); }
  void mark_input() override { received_at_mark_ = received_; }
  bool data_arrived_since_mark() const override {
    return received_ > received_at_mark_ || holds_unread_bytes();
  }
  bool holds_unread_bytes() const override { return in_->holds_bytes(); }

 private:
  std::shared_ptr<BytePipe> in_;
  std::shared_ptr<BytePipe> out_;
  std::size_t received_ = 0;
  std::size_t received_at_mark_ = 0;
};

// A frame as RFC 9113 section 4.1 lays it out.
inline std::string raw_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                             std::string_view payload) {
  std::string frame;
  const auto length = static_cast<std::uint32_t>(payload.size());
  frame.push_back(static_cast<char>((length >> 16) & 0xff));
  frame.push_back(static_cast<char>((length >> 8) & 0xff));
  frame.push_back(static_cast<char>(length & 0xff));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((stream_id >> shift) & 0xff));
  }
  frame.append(payload);
  return frame;
}

// A field as an HPACK literal without indexing, new name (RFC 7541 section 6.2.2); both strings
// shorter than 127 bytes.
inline std::string hpack_literal(std::string_view name, std::string_view value) {
  std::string block(1, '\0');
  block.push_back(static_cast<char>(name.size()));
  block.append(name);
  block.push_back(static_cast<char>(value.size()));
  block.append(value);
  return block;
}

class Http2TestServer {
 public:
  // Called on the server thread once a request's HEADERS are in; it queues the answer.
  using Handler = std::function<void(Http2TestServer&, std::int32_t stream_id)>;

  // What the server saw of the client's SETTINGS and windows when the first request came.
  struct PeerSettings {
    std::uint32_t enable_push = 1;
    std::uint32_t initial_window_size = 0;
    std::uint32_t max_header_list_size = 0;
    std::int32_t connection_window = 0;
  };

  explicit Http2TestServer(Handler handler)
      : handler_(std::move(handler)),
        to_server_(std::make_shared<BytePipe>()),
        to_client_(std::make_shared<BytePipe>()) {
    thread_ = std::thread([this] { run(); });
  }

  ~Http2TestServer() {
    to_server_->close();
    to_client_->close();
    thread_.join();
  }

  Http2TestServer(const Http2TestServer&) = delete;
  Http2TestServer& operator=(const Http2TestServer&) = delete;

  std::unique_ptr<Stream> client_stream() {
    return std::make_unique<PipeStream>(to_client_, to_server_);
  }

  // The header lists of the requests received, pseudo-headers included, in order.
  std::vector<std::vector<Header>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  PeerSettings peer_settings() {
    std::lock_guard lock(mutex_);
    return peer_settings_;
  }
  // DATA payload bytes handed to the connection so far.
  std::uint64_t data_bytes_sent() const { return data_bytes_sent_.load(); }

  // Steps, for the handler.
  void headers(std::int32_t stream_id, std::vector<Header> fields, bool end_stream = false) {
    steps_.push_back([=, this] {
      std::vector<nghttp2_nv> nva = to_nva(fields);
      nghttp2_submit_headers(session_, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE,
                             stream_id, nullptr, nva.data(), nva.size(), nullptr);
    });
  }
  void data(std::int32_t stream_id, std::string body, bool end_stream = true) {
    padded_data(stream_id, std::move(body), SIZE_MAX, 0, end_stream);
  }
  // DATA frames of at most `frame_bytes` body bytes, each with `padding` bytes of flow-controlled
  // padding (the Pad Length field among them).
  void padded_data(std::int32_t stream_id, std::string body, std::size_t frame_bytes,
                   std::size_t padding, bool end_stream = true) {
    // Moved, not copied: the window tests send bodies of a hundred MiB and more.
    steps_.push_back([=, this, body = std::move(body)]() mutable {
      data_padding_ = padding;
      DataSource& source = sources_.emplace_back(DataSource{this, std::move(body), 0, frame_bytes});
      nghttp2_data_provider provider{};
      provider.source.ptr = &source;
      provider.read_callback = &Http2TestServer::read_data;
      data_pending_ = true;
      nghttp2_submit_data(session_, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE,
                          stream_id, &provider);
    });
  }
  void reset(std::int32_t stream_id, std::uint32_t error_code) {
    steps_.push_back([=, this] {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
    });
  }
  void goaway(std::int32_t last_stream_id, std::uint32_t error_code = NGHTTP2_NO_ERROR) {
    steps_.push_back([=, this] {
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last_stream_id, error_code, nullptr, 0);
    });
  }
  void settings(std::vector<nghttp2_settings_entry> entries) {
    steps_.push_back([entries = std::move(entries), this] {
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
    });
  }
  void raw(std::string bytes) {
    steps_.push_back([bytes = std::move(bytes), this] { to_client_->write(bytes); });
  }
  void close() {
    steps_.push_back([this] {
      closing_ = true;
      to_client_->close();
    });
  }

 private:
  struct DataSource {
    Http2TestServer* server;
    std::string body;
    std::size_t offset;
    std::size_t frame_bytes;
  };

  static std::vector<nghttp2_nv> to_nva(const std::vector<Header>& fields) {
    std::vector<nghttp2_nv> nva;
    for (const Header& field : fields) {
      nva.push_back(
          {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(field.name.data())),
           const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(field.value.data())),
           field.name.size(), field.value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
  }

  static ssize_t read_data(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto& data = *static_cast<DataSource*>(source->ptr);
    const std::size_t count = std::min({length, data.frame_bytes, data.body.size() - data.offset});
    std::memcpy(buffer, data.body.data() + data.offset, count);
    data.offset += count;
    if (data.offset == data.body.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      data.server->data_pending_ = false;
    }
    return static_cast<ssize_t>(count);
  }

  static Http2TestServer& self(void* user_data) {
    return *static_cast<Http2TestServer*>(user_data);
  }

  static ssize_t select_padding(nghttp2_session*, const nghttp2_frame* frame,
                                std::size_t max_payload_length, void* user_data) {
    const std::size_t padding = frame->hd.type == NGHTTP2_DATA ? self(user_data).data_padding_ : 0;
    return static_cast<ssize_t>(std::min(frame->hd.length + padding, max_payload_length));
  }

  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    self(user_data).current_request_.push_back(
        {std::string(reinterpret_cast<const char*>(name), name_length),
         std::string(reinterpret_cast<const char*>(value), value_length)});
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Http2TestServer& server = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    {
      std::lock_guard lock(server.mutex_);
      if (server.requests_.empty()) {
        server.peer_settings_ = {
            nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_ENABLE_PUSH),
            nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE),
            nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE),
            nghttp2_session_get_remote_window_size(session)};
      }
      server.requests_.push_back(std::move(server.current_request_));
    }
    server.current_request_.clear();
    server.handler_(server, frame->hd.stream_id);
    return 0;
  }

  // A stream reset while its DATA was pending never reaches the end of that DATA.
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void* user_data) {
    self(user_data).data_pending_ = false;
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_DATA) {
      self(user_data).data_bytes_sent_ += frame->hd.length;
    }
    return 0;
  }

  bool flush() {
    for (;;) {
      const std::uint8_t* bytes = nullptr;
      const ssize_t produced = nghttp2_session_mem_send(session_, &bytes);
      if (produced <= 0) {
        return produced == 0;
      }
      to_client_->write(std::string_view(reinterpret_cast<const char*>(bytes),
                                         static_cast<std::size_t>(produced)));
    }
  }

  void run() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session_callbacks_set_select_padding_callback(callbacks, &select_padding);
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    // Room for the header lists of the size-limit tests.
    nghttp2_option_set_max_send_header_block_length(options, 64 * 1024 * 1024);
    nghttp2_session_server_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);

    std::vector<char> buffer(64 * 1024);
    while (flush()) {
      while (!steps_.empty() && !data_pending_ && !closing_) {
        auto step = std::move(steps_.front());
        steps_.pop_front();
        step();
        if (!flush()) {
          break;
        }
      }
      if (closing_) {
        break;
      }
      auto count = to_server_->read(buffer);
      if (!count || *count == 0) {
        break;
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                   *count) < 0) {
        break;
      }
    }
    to_client_->close();
    nghttp2_session_del(session_);
  }

  Handler handler_;
  std::shared_ptr<BytePipe> to_server_;
  std::shared_ptr<BytePipe> to_client_;
  std::thread thread_;

  // Server thread only.
  nghttp2_session* session_ = nullptr;
  std::deque<std::function<void()>> steps_;
  std::list<DataSource> sources_;
  std::vector<Header> current_request_;
  bool data_pending_ = false;
  std::size_t data_padding_ = 0;
  bool closing_ = false;

  std::mutex mutex_;
  std::vector<std::vector<Header>> requests_;
  PeerSettings peer_settings_;
  std::atomic<std::uint64_t> data_bytes_sent_{0};
};

}  // namespace httpc::testing
