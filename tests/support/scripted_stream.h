#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "httpc/stream/stream.h"

namespace httpc::testing {

// A Stream whose reads follow a script: each step gives some bytes (at most as many as the caller
// asks; the rest stays for the next read), a clean end of stream, an error, or silence until the
// next write (a server waiting for the next request). Past the script's end every read is a clean
// end. Writes are recorded, and may be scripted to fail.
class ScriptedStream : public Stream {
 public:
  struct EndOfStream {};
  // Nothing arrives until the client writes again. A read meanwhile fails as one whose deadline
  // passed would; one without a deadline fails at once instead of hanging the test.
  struct SilenceUntilWritten {};
  // Input arrives that this layer keeps back from the reader (a TLS record not yet whole):
  // data_arrived_since_mark() turns true, and the read goes on to the next step.
  struct HeldBack {};
  using Step = std::variant<std::string, EndOfStream, Error, SilenceUntilWritten, HeldBack>;

  ScriptedStream() = default;
  explicit ScriptedStream(std::deque<Step> script) : script_(std::move(script)) {}

  ScriptedStream& then_bytes(std::string bytes) {
    script_.emplace_back(std::move(bytes));
    return *this;
  }
  ScriptedStream& then_end() {
    script_.emplace_back(EndOfStream{});
    return *this;
  }
  ScriptedStream& then_error(Error error) {
    script_.emplace_back(std::move(error));
    return *this;
  }
  ScriptedStream& then_silence_until_written() {
    script_.emplace_back(SilenceUntilWritten{});
    return *this;
  }
  // Makes every write from the `n`-th (0-based) on fail with `error`.
  ScriptedStream& fail_writes_from(std::size_t n, Error error) {
    failing_write_ = n;
    write_error_.emplace(std::move(error));
    return *this;
  }
  void set_negotiated_protocol(std::string protocol) { protocol_ = std::move(protocol); }

  // Everything written so far.
  const std::string& written() const { return written_; }
  std::size_t read_calls() const { return read_calls_; }
  // The deadline of the last read that met silence.
  std::optional<Deadline> silent_read_deadline() const { return silent_read_deadline_; }
  // The deadline of the last write.
  std::optional<Deadline> write_deadline() const { return write_deadline_; }

  Result<std::size_t> read_some(std::span<char> buffer, Deadline deadline) override {
    ++read_calls_;
    while (!script_.empty()) {
      Step& step = script_.front();
      if (std::holds_alternative<SilenceUntilWritten>(step)) {
        silent_read_deadline_ = deadline;
        if (deadline.is_never()) {
          return std::unexpected(
              Error(ErrorKind::kIo, "scripted stream: a read would wait forever"));
        }
        return std::unexpected(Error(ErrorKind::kTimeout, "read tcp scripted: i/o timeout"));
      }
      if (std::holds_alternative<HeldBack>(step)) {
        ++received_;
        script_.pop_front();
        continue;
      }
      if (auto* bytes = std::get_if<std::string>(&step)) {
        if (bytes->empty()) {
          script_.pop_front();
          continue;
        }
        const std::size_t n = std::min(buffer.size(), bytes->size());
        bytes->copy(buffer.data(), n);
        bytes->erase(0, n);
        if (bytes->empty()) {
          script_.pop_front();
        }
        received_ += n;
        return n;
      }
      if (auto* error = std::get_if<Error>(&step)) {
        Error failure = std::move(*error);
        script_.pop_front();
        return std::unexpected(std::move(failure));
      }
      script_.pop_front();
      return 0;
    }
    return 0;
  }

  Result<void> write_all(std::string_view bytes, Deadline deadline) override {
    write_deadline_ = deadline;
    if (write_error_ && writes_ >= failing_write_) {
      // A write that fails may have got some of its bytes out, and the peer may answer them.
      if (!script_.empty() && std::holds_alternative<SilenceUntilWritten>(script_.front())) {
        script_.pop_front();
      }
      return std::unexpected(*write_error_);
    }
    ++writes_;
    written_.append(bytes);
    if (!script_.empty() && std::holds_alternative<SilenceUntilWritten>(script_.front())) {
      script_.pop_front();
    }
    return {};
  }

  std::string_view negotiated_protocol() const override { return protocol_; }

  bool has_pending_input() const override {
    for (const Step& step : script_) {
      const bool no_bytes = std::holds_alternative<std::string>(step) && std::get<0>(step).empty();
      if (!no_bytes) {
        return !std::holds_alternative<SilenceUntilWritten>(step);
      }
    }
    return true;  // the clean end past the script
  }

  void mark_input() override { received_at_mark_ = received_; }
  // As a socket's: bytes scripted but not yet read have arrived too.
  bool data_arrived_since_mark() const override {
    return received_ > received_at_mark_ || holds_unread_bytes();
  }
  bool holds_unread_bytes() const override {
    for (const Step& step : script_) {
      const bool no_bytes = std::holds_alternative<std::string>(step) && std::get<0>(step).empty();
      if (!no_bytes) {
        return std::holds_alternative<std::string>(step);
      }
    }
    return false;
  }

 private:
  std::deque<Step> script_;
  std::string written_;
  std::string protocol_;
  std::size_t read_calls_ = 0;
  std::optional<Deadline> silent_read_deadline_;
  std::optional<Deadline> write_deadline_;
  std::size_t writes_ = 0;
  std::size_t failing_write_ = 0;
  std::optional<Error> write_error_;
  std::size_t received_ = 0;
  std::size_t received_at_mark_ = 0;
};

}  // namespace httpc::testing
