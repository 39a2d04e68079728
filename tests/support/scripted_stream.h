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
// asks; the rest stays for the next read), a clean end of stream, or an error. Past the script's
// end every read is a clean end. Writes are recorded, and may be scripted to fail.
class ScriptedStream : public Stream {
 public:
  struct EndOfStream {};
  using Step = std::variant<std::string, EndOfStream, Error>;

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

  Result<std::size_t> read_some(std::span<char> buffer, Deadline) override {
    ++read_calls_;
    while (!script_.empty()) {
      Step& step = script_.front();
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

  Result<void> write_all(std::string_view bytes, Deadline) override {
    if (write_error_ && writes_ >= failing_write_) {
      return std::unexpected(*write_error_);
    }
    ++writes_;
    written_.append(bytes);
    return {};
  }

  std::string_view negotiated_protocol() const override { return protocol_; }

 private:
  std::deque<Step> script_;
  std::string written_;
  std::string protocol_;
  std::size_t read_calls_ = 0;
  std::size_t writes_ = 0;
  std::size_t failing_write_ = 0;
  std::optional<Error> write_error_;
};

}  // namespace httpc::testing
