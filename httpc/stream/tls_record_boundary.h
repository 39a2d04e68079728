#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace httpc {

// Follows the TLS record layer in the bytes a peer sends, as they pass by: each record is a
// 5-byte header, whose last two bytes give the length of the fragment that follows it, then the
// fragment. Tells whether the bytes so far end exactly where a record ends, so that a close of the
// connection can be told apart: at a record's end it may be a server that omits close_notify;
// inside a record, bytes the server sent were lost.
//
// It also tells whether anything that may carry application data arrived since a mark. Every
// record begun counts, however few of its bytes came, until OpenSSL has decrypted it and shown
// it to carry none: its type (TLS 1.3: the inner type) is handshake, as a session ticket, a
// KeyUpdate or a HelloRequest are, or it is an alert record holding close_notify. OpenSSL takes
// records in the order they arrived, so the n-th record it opens is the n-th record begun here.
class TlsRecordBoundary {
 public:
  // Takes the next bytes of the stream.
  void advance(std::span<const char> bytes);

  // The bytes so far end with a complete record (or there were none).
  bool at_record_end() const { return header_bytes_ == 0 && fragment_left_ == 0; }

  // From OpenSSL's message callback, for the records it reads: a record header (its 5 bytes),
  // the inner content type of a TLS 1.3 record, an alert (level and description).
  void on_record_header(std::span<const unsigned char> header);
  void on_inner_content_type(unsigned char type);
  void on_alert(std::span<const unsigned char> alert);

  // Counts from the record that the next byte belongs to (the one in progress, if any).
  void mark();
  // Some record begun since the mark is not known to carry no application data.
  bool data_since_mark() const;

 private:
  static constexpr std::size_t kHeaderSize = 5;

  // What the record OpenSSL reads now turned out to be, once its type is known.
  enum class Content { kUnknown, kAlert, kData, kSilent };
  void classify(unsigned char type);
  // The record OpenSSL has open is one the mark counts, shown to be silent.
  bool opened_silent_since_mark() const;

  std::array<unsigned char, kHeaderSize> header_{};
  std::size_t header_bytes_ = 0;   // of the current record's header, while it is incomplete
  std::size_t fragment_left_ = 0;  // bytes of the current record's fragment still to come

  std::uint64_t records_begun_ = 0;             // records of which at least one byte has arrived
  std::uint64_t records_opened_ = 0;            // records whose header OpenSSL has read
  Content opened_content_ = Content::kUnknown;  // of the last record opened
  std::uint64_t first_counted_ = 0;             // index of the first record the mark counts
  std::uint64_t silent_since_mark_ = 0;         // records from first_counted_ shown to be silent
};

}  // namespace httpc
