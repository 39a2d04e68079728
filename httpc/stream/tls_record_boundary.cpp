#include "httpc/stream/tls_record_boundary.h"

#include <algorithm>

namespace httpc {

namespace {

// Content types of RFC 8446 section 5.1.
constexpr unsigned char kAlertType = 21;
constexpr unsigned char kHandshakeType = 22;
constexpr unsigned char kApplicationDataType = 23;
constexpr unsigned char kCloseNotify = 0;

}  // namespace

void TlsRecordBoundary::advance(std::span<const char> bytes) {
  while (!bytes.empty()) {
    if (fragment_left_ > 0) {
      const std::size_t taken = std::min(fragment_left_, bytes.size());
      fragment_left_ -= taken;
      bytes = bytes.subspan(taken);
      continue;
    }
    if (header_bytes_ == 0) {
      ++records_begun_;
    }
    header_[header_bytes_++] = static_cast<unsigned char>(bytes.front());
    bytes = bytes.subspan(1);
    if (header_bytes_ == kHeaderSize) {
      header_bytes_ = 0;
      fragment_left_ = (static_cast<std::size_t>(header_[3]) << 8) | header_[4];
    }
  }
}

void TlsRecordBoundary::on_record_header(std::span<const unsigned char> header) {
  // OpenSSL opens a record only once it has read the one before whole.
  if (opened_silent_since_mark()) {
    ++silent_since_mark_;
  }
  ++records_opened_;
  opened_content_ = Content::kUnknown;
  // TLS 1.3 seals every record as application data and shows the true type once decrypted;
  // TLS 1.2 shows it here.
  if (!header.empty() && header[0] != kApplicationDataType) {
    classify(header[0]);
  }
}

void TlsRecordBoundary::on_inner_content_type(unsigned char type) {
  classify(type);
}

void TlsRecordBoundary::on_alert(std::span<const unsigned char> alert) {
  if (opened_content_ == Content::kAlert && alert.size() == 2 && alert[1] == kCloseNotify) {
    opened_content_ = Content::kSilent;
  }
}

void TlsRecordBoundary::classify(unsigned char type) {
  opened_content_ = type == kHandshakeType ? Content::kSilent
                    : type == kAlertType   ? Content::kAlert
                                           : Content::kData;
}

void TlsRecordBoundary::mark() {
  first_counted_ = at_record_end() ? records_begun_ : records_begun_ - 1;
  silent_since_mark_ = 0;
}

bool TlsRecordBoundary::opened_silent_since_mark() const {
  return records_opened_ > first_counted_ && opened_content_ == Content::kSilent;
}

bool TlsRecordBoundary::data_since_mark() const {
  // The record OpenSSL has open counts as silent only once all of it has arrived: a TLS 1.2
  // header names its type before the fragment is in.
  const bool opened_whole =
      records_begun_ > records_opened_ || (records_begun_ == records_opened_ && at_record_end());
  const std::uint64_t silent =
      silent_since_mark_ + (opened_whole && opened_silent_since_mark() ? 1 : 0);
  return records_begun_ - first_counted_ > silent;
}

}  // namespace httpc
