#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace httpc {

// Follows the TLS record layer in the bytes a peer sends, as they pass by: each record is a
// 5-byte header, whose last two bytes give the length of the fragment that follows it, then the
// fragment. Tells whether the bytes so far end exactly where a record ends, so that a close of the
// connection can be told apart: at a record's end it may be a server that omits close_notify;
// inside a record, bytes the server sent were lost.
class TlsRecordBoundary {
 public:
  // Takes the next bytes of the stream.
  void advance(std::span<const char> bytes);

  // The bytes so far end with a complete record (or there were none).
  bool at_record_end() const { return header_bytes_ == 0 && fragment_left_ == 0; }

 private:
  static constexpr std::size_t kHeaderSize = 5;

  std::array<unsigned char, kHeaderSize> header_{};
  std::size_t header_bytes_ = 0;   // of the current record's header, while it is incomplete
  std::size_t fragment_left_ = 0;  // bytes of the current record's fragment still to come
};

}  // namespace httpc
