#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "httpc/stream/stream.h"

namespace httpc::testing {

// Lends a stream that the caller keeps (a ScriptedStream, say), so that what was written to it
// stays visible after whatever it was handed to is gone.
class BorrowedStream final : public Stream {
 public:
  explicit BorrowedStream(Stream& lender) : lender_(lender) {}
  Result<std::size_t> read_some(std::span<char> buffer, Deadline deadline) override {
    return lender_.read_some(buffer, deadline);
  }
  Result<void> write_all(std::string_view bytes, Deadline deadline) override {
    return lender_.write_all(bytes, deadline);
  }
  std::string_view negotiated_protocol() const override { return lender_.negotiated_protocol(); }
  bool has_pending_input() const override { return lender_.has_pending_input(); }
  void mark_input() override { lender_.mark_input(); }
  bool data_arrived_since_mark() const override { return lender_.data_arrived_since_mark(); }
  bool holds_unread_bytes() const override { return lender_.holds_unread_bytes(); }

 private:
  Stream& lender_;
};

}  // namespace httpc::testing
