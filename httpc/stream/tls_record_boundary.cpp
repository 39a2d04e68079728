#include "httpc/stream/tls_record_boundary.h"

#include <algorithm>

namespace httpc {

void TlsRecordBoundary::advance(std::span<const char> bytes) {
  while (!bytes.empty()) {
    if (fragment_left_ > 0) {
      const std::size_t taken = std::min(fragment_left_, bytes.size());
      fragment_left_ -= taken;
      bytes = bytes.subspan(taken);
      continue;
    }
    header_[header_bytes_++] = static_cast<unsigned char>(bytes.front());
    bytes = bytes.subspan(1);
    if (header_bytes_ == kHeaderSize) {
      header_bytes_ = 0;
      fragment_left_ = (static_cast<std::size_t>(header_[3]) << 8) | header_[4];
    }
  }
}

}  // namespace httpc
