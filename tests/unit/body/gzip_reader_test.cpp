/*
 * Checks that GzipReader turns gzip-coded bytes back into the original body, and that cut, damaged
 * or failing input gives the expected error along with the bytes decoded before it. gzip() makes
 * the coded input with zlib, a test may then cut or alter it, and PiecewiseSource or
 * PieceListSource hands it over in controlled pieces. GzipReader owns that source; read_all()
 * drains the reader, checks the read contract on the way and returns a Decoded for the test to
 * compare. Bodies are generated from fixed seeds, so each run sees the same bytes.
 */
#include "httpc/body/gzip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tests/support/split_feeder.h"

namespace httpc {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// `data` as one gzip member made by zlib, optionally with every optional header field set.
std::string gzip(std::string_view data, bool full_header = false) {
  // The zeroed struct leaves the allocator fields null, which makes zlib use its own allocator.
  // deflateInit2 reads them, so they must be set before that call.
  z_stream stream{};
  // Window bits of 15 give a 32 KiB window; the added 16 makes zlib write a gzip header and
  // trailer instead of its own wrapper.
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string name = "body.txt";
  std::string comment = "a comment";
  // A zero byte inside the extra field must not end it.
  std::string extra(
      "xx\x04\x00"
      "abcd",
      8);
  // zlib keeps a pointer to this struct and reads it, and the strings it points to, only during
  // deflate(). They are therefore declared outside the `if` and must stay alive and unmoved until
  // that call is done.
  gz_header header{};
  if (full_header) {
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.comment = reinterpret_cast<Bytef*>(comment.data());
    header.extra = reinterpret_cast<Bytef*>(extra.data());
    header.extra_len = static_cast<uInt>(extra.size());
    header.hcrc = 1;
    EXPECT_EQ(deflateSetHeader(&stream, &header), Z_OK);
  }
  // The single deflate() call below must fit all its output here. The bound is taken after the
  // header is set, so that zlib can count the optional fields, and 64 bytes of slack are added.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
  // zlib declares its input pointer as non-const but does not write through it, so casting away
  // const is harmless.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // With all input and enough room given at once, Z_FINISH completes the member in one call;
  // another result means that the output is not a whole member.
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The generator's sequence is fixed by the C++ standard, so the same seed and size give the same
// bytes on every platform. Such data hardly compresses, which makes the coded form about as long
// as the original.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) {
    c = static_cast<char>(generator() & 0xff);
  }
  return out;
}

// Words drawn from a small vocabulary: compresses about as well as prose.
std::string text_bytes(std::size_t size, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {"the ",   "client ", "reads ",  "a ",
                                                "body, ", "then ",   "writes ", "it\n",
                                                "gzip ",  "stream ", "of ",     "text. "};
  std::mt19937 generator(seed);
  std::string out;
  // Whole words are added until the size is reached or passed, then the excess is cut. For size 5,
  // a first word of "client " leaves "clien".
  while (out.size() < size) {
    out += kWords[generator() % std::size(kWords)];
  }
  out.resize(size);
  return out;
}

// A coded body delivered in pieces of at most `max_piece` bytes, then an end or an error. With
// `error_with_last_bytes`, the error comes together with the last piece.
class PiecewiseSource : public BodyReader {
 public:
  // `max_piece` must be at least 1 when there are bytes to give; with 0, read() would return empty
  // pieces without ever reaching the end.
  PiecewiseSource(std::string bytes, std::size_t max_piece, std::optional<Error> error = {},
                  bool error_with_last_bytes = false)
      : bytes_(std::move(bytes)),
        max_piece_(max_piece),
        error_(std::move(error)),
        error_with_last_bytes_(error_with_last_bytes) {}

  // Ten bytes with a `max_piece` of 4 and a large buffer come as 4, 4 and 2, then as an end or
  // error with no bytes. With an error and `error_with_last_bytes`, the third read carries both
  // the 2 bytes and the error. Further reads repeat the end or error with a count of 0.
  BodyRead read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), max_piece_, bytes_.size() - offset_});
    std::copy_n(bytes_.data() + offset_, n, buffer.data());
    offset_ += n;
    // Bytes are plain while more remain, and the last piece is plain too unless the error must
    // ride on it. A clean end therefore always comes in a read of its own.
    if (offset_ < bytes_.size() || (n > 0 && !(error_ && error_with_last_bytes_))) {
      return BodyRead::bytes(n);
    }
    return error_ ? BodyRead::failed(*error_, n) : BodyRead::finished(n);
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  std::size_t max_piece_;
  std::optional<Error> error_;
  bool error_with_last_bytes_;
};

// A coded body delivered exactly in the given pieces, then a clean end.
class PieceListSource : public BodyReader {
 public:
  explicit PieceListSource(std::vector<std::string> pieces)
      : pieces_(pieces.begin(), pieces.end()) {}

  BodyRead read(std::span<char> buffer) override {
    // Empty pieces are dropped, both those in the given list and those used up by earlier reads,
    // because a read with no bytes, end or error would break the read contract.
    while (!pieces_.empty() && pieces_.front().empty()) {
      pieces_.pop_front();
    }
    if (pieces_.empty()) {
      return BodyRead::finished();
    }
    std::string& piece = pieces_.front();
    const std::size_t n = std::min(buffer.size(), piece.size());
    std::copy_n(piece.data(), n, buffer.data());
    // A piece larger than the buffer keeps its remainder at the front for the next read, so pieces
    // are never joined, though they can be divided.
    piece.erase(0, n);
    return BodyRead::bytes(n);
  }

 private:
  std::deque<std::string> pieces_;
};

// `ended` and `error` tell how the reading stopped. Both stay unset if read_all() gave up at its
// limit on reads.
struct Decoded {
  std::string data;
  bool ended = false;
  std::optional<Error> error;
};

// Reads `reader` to its end or error in reads of `read_size` bytes; checks the read contract.
Decoded read_all(BodyReader& reader, std::size_t read_size = 32 * kKiB) {
  Decoded decoded;
  std::vector<char> buffer(read_size);
  // Stops the loop if a faulty reader keeps returning without end or error. Even one-byte reads of
  // the largest body here, 1 MiB, stay far below this limit.
  constexpr std::size_t kMaxReads = 64 * kMiB;
  for (std::size_t reads = 0; reads < kMaxReads; ++reads) {
    const BodyRead outcome = reader.read(buffer);
    EXPECT_LE(outcome.count, buffer.size());
    // Bytes are taken before the end or error is looked at, since one outcome can carry both.
    decoded.data.append(buffer.data(), outcome.count);
    if (outcome.end || outcome.error) {
      decoded.ended = outcome.end;
      decoded.error = outcome.error;
      // The end or error must be lasting: one more read has to give the same kind of outcome and
      // no further bytes.
      const BodyRead again = reader.read(buffer);
      EXPECT_EQ(again.count, 0u);
      EXPECT_EQ(again.end, outcome.end);
      EXPECT_EQ(again.error.has_value(), outcome.error.has_value());
      return decoded;
    }
    EXPECT_GT(outcome.count, 0u) << "a read without end or error must give bytes";
  }
  ADD_FAILURE() << "the body never ended";
  return decoded;
}

Decoded decode(std::string coded, std::size_t max_piece = 64 * kKiB,
               std::size_t read_size = 32 * kKiB) {
  GzipReader reader(std::make_unique<PiecewiseSource>(std::move(coded), max_piece));
  return read_all(reader, read_size);
}

// ASSERT_TRUE needs a void function and returns from this one only, which protects the
// dereferences below. The calling test goes on, so its later checks still run.
void expect_error(const Decoded& decoded, ErrorKind kind, std::string_view text) {
  EXPECT_FALSE(decoded.ended);
  ASSERT_TRUE(decoded.error.has_value());
  EXPECT_EQ(decoded.error->kind(), kind);
  EXPECT_EQ(decoded.error->text(), text);
}

// substr() clamps to the length of `whole`, so a `prefix` longer than `whole` compares unequal
// instead of reading past the end.
bool is_prefix(std::string_view prefix, std::string_view whole) {
  return whole.substr(0, prefix.size()) == prefix;
}

// Offsets in a member: the header without optional fields is 10 bytes, the trailer is the CRC-32
// and then the length modulo 2^32, 4 bytes each, little-endian.
constexpr std::size_t kHeaderBytes = 10;
constexpr std::size_t kTrailerBytes = 8;

TEST(GzipReaderRoundTrip, SizesAroundTheBuffersInPiecesLargeAndSmall) {
  // 32768 is also the read size in the first two deliveries, so these sizes fall just below, on
  // and just above one full read, next to the empty, tiny and many-read cases.
  const std::size_t sizes[] = {0, 1, 32767, 32768, 32769, 1 * kMiB};
  struct Delivery {
    std::size_t max_piece;
    std::size_t read_size;
  };
  // One-byte pieces and one-byte reads make the decoder stop and resume at every position.
  const Delivery deliveries[] = {{1, 32 * kKiB},
                                 {1 * kMiB, 32 * kKiB},
                                 {4 * kKiB, 1},
                                 {1 * kMiB, 1 * kMiB + 1},
                                 {32 * kKiB, 32767}};
  for (std::size_t size : sizes) {
    for (bool text : {false, true}) {
      const std::string original = text ? text_bytes(size, 7) : random_bytes(size, 7);
      const std::string coded = gzip(original);
      for (const Delivery& delivery : deliveries) {
        // Of the deliveries, only the one with 4 KiB pieces and one-byte reads is skipped, and
        // only for 1 MiB bodies.
        if (size == 1 * kMiB && delivery.read_size == 1 && delivery.max_piece < kMiB) {
          continue;  // a million one-byte reads add time and no new case
        }
        SCOPED_TRACE(::testing::Message()
                     << "size " << size << (text ? " text" : " random") << " piece "
                     << delivery.max_piece << " read " << delivery.read_size);
        const Decoded decoded = decode(coded, delivery.max_piece, delivery.read_size);
        EXPECT_TRUE(decoded.ended);
        EXPECT_FALSE(decoded.error.has_value());
        // Comparing inside EXPECT_TRUE keeps a failure from printing bodies of up to 1 MiB.
        EXPECT_TRUE(decoded.data == original);
      }
    }
  }
}

TEST(GzipReaderRoundTrip, EmptyBodyDecodesToNothing) {
  // No coded bytes at all count as a complete, empty body. A single byte of a member is already a
  // truncated one, as the truncation test shows.
  const Decoded decoded = decode("");
  EXPECT_TRUE(decoded.ended);
  EXPECT_FALSE(decoded.error.has_value());
  EXPECT_EQ(decoded.data, "");
}

TEST(GzipReaderRoundTrip, HeaderWithNameCommentExtraAndHeaderCrc) {
  const std::string original = text_bytes(5000, 3);
  // One-byte pieces split every optional field, and the header CRC as well, across reads of the
  // source.
  for (std::size_t piece : {std::size_t{1}, std::size_t{64 * kKiB}}) {
    const Decoded decoded = decode(gzip(original, /*full_header=*/true), piece);
    EXPECT_TRUE(decoded.ended);
    EXPECT_EQ(decoded.data, original);
  }
}

TEST(GzipReaderMultiMember, MembersDecodeAsOneBodyHoweverSplit) {
  // An empty member in the middle, and a member that is stored almost verbatim (random data).
  const std::string parts[] = {"first member\n", "", random_bytes(300, 1), "last\n"};
  std::string original;
  std::string coded;
  for (const std::string& part : parts) {
    original += part;
    coded += gzip(part);
  }
  for (const std::vector<std::string>& split : testing::every_split(coded)) {
    GzipReader reader(std::make_unique<PieceListSource>(split));
    const Decoded decoded = read_all(reader);
    ASSERT_TRUE(decoded.ended) << "split at " << split[0].size();
    ASSERT_EQ(decoded.data, original) << "split at " << split[0].size();
  }
  GzipReader reader(std::make_unique<PieceListSource>(testing::byte_by_byte(coded)));
  EXPECT_EQ(read_all(reader).data, original);
}

TEST(GzipReaderMultiMember, LargeMembersBackToBack) {
  const std::string first = text_bytes(200 * kKiB, 11);
  const std::string second = random_bytes(100 * kKiB, 12);
  // The source cuts by byte count, without regard to where the first member ends, so one piece can
  // hold the end of one member and the start of the next.
  const Decoded decoded = decode(gzip(first) + gzip(second), 5000, 32 * kKiB);
  EXPECT_TRUE(decoded.ended);
  EXPECT_TRUE(decoded.data == first + second);
}

TEST(GzipReaderTruncated, EveryCutInsideAMemberIsAnUnexpectedEof) {
  const std::string original = text_bytes(2000, 5);
  const std::string member = gzip(original);
  // Cuts in the first member, and in the header, data and trailer of a second one.
  const std::string coded = member + member;
  // Starts at 1 because a cut at 0 leaves an empty body, which is valid, and stops before the full
  // size, which is two complete members.
  for (std::size_t cut = 1; cut < coded.size(); ++cut) {
    if (cut == member.size()) {
      continue;  // a complete first member is a complete body
    }
    const Decoded decoded = decode(coded.substr(0, cut));
    SCOPED_TRACE(::testing::Message() << "cut at " << cut);
    expect_error(decoded, ErrorKind::kUnexpectedEof, "gzip: unexpected EOF");
    // Compared with both copies, since a cut in the second member comes after the whole first copy
    // was decoded.
    EXPECT_TRUE(is_prefix(decoded.data, original + original));
  }
}

TEST(GzipReaderTruncated, DecodedPrefixArrivesBeforeTheError) {
  const std::string original = text_bytes(256 * kKiB, 9);
  const std::string coded = gzip(original);
  const Decoded decoded = decode(coded.substr(0, coded.size() - kTrailerBytes));
  expect_error(decoded, ErrorKind::kUnexpectedEof, "gzip: unexpected EOF");
  // Everything is decoded, only the trailer is missing.
  EXPECT_TRUE(decoded.data == original);
}

TEST(GzipReaderCorrupt, TrailerMismatchIsAChecksumErrorAfterAllData) {
  const std::string original = text_bytes(100 * kKiB, 4);
  const std::string member = gzip(original);
  struct Case {
    const char* what;
    std::size_t offset_from_end;
  };
  const Case cases[] = {{"crc first byte", 8},
                        {"crc last byte", 5},
                        {"length first byte", 4},
                        {"length last byte", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string coded = member;
    // XOR with a set bit changes the byte whatever its value, so the stored CRC or length is sure
    // to differ from the computed one.
    coded[coded.size() - c.offset_from_end] ^= 0x01;
    const Decoded decoded = decode(coded);
    expect_error(decoded, ErrorKind::kDecode, "gzip: invalid checksum");
    EXPECT_TRUE(decoded.data == original);
  }
}

TEST(GzipReaderCorrupt, BadSecondMemberAfterAGoodFirst) {
  const std::string original = text_bytes(1000, 2);
  std::string second = gzip("second");
  // Changes the first CRC byte of the second member only. Its data still decodes, so "second" is
  // expected in the output before the error.
  second[second.size() - kTrailerBytes] ^= 0x40;
  const Decoded decoded = decode(gzip(original) + second);
  expect_error(decoded, ErrorKind::kDecode, "gzip: invalid checksum");
  EXPECT_EQ(decoded.data, original + "second");
}

TEST(GzipReaderCorrupt, InvalidDeflateData) {
  const std::string header = gzip("").substr(0, kHeaderBytes);
  // The deflate data fails before any trailer is checked. These bytes keep the input from ending
  // right after the fault, where it might be taken for a truncation.
  const std::string trailer(kTrailerBytes, '\0');
  struct Case {
    const char* what;
    std::string deflate;
  };
  // The strings with zero bytes inside are built with an explicit length, because a plain C string
  // would end at the first zero.
  const Case cases[] = {
      // BFINAL=1 with the reserved block type 3.
      {"reserved block type", "\x07"},
      // A stored block whose length and its complement disagree.
      {"stored length check", std::string("\x01\x05\x00\x05\x00hello", 10)},
      // Fixed Huffman: a match at distance 1 before any byte was written.
      {"distance beyond the start", std::string("\x03\x02\x00", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(decode(header + c.deflate + trailer), ErrorKind::kDecode,
                 "gzip: invalid compressed data");
  }
}

// A literal ',' and then a match that reaches back before the start of the output: the decoder
// writes 15 stray bytes for the match before it reports the fault. They are no part of the body.
TEST(GzipReaderCorrupt, BytesOfTheFailingMatchNeverReachTheCaller) {
  const std::string header = gzip("").substr(0, kHeaderBytes);
  const std::string deflate("\xd3\x41\x4b\x37\xd1\x03\x3f\x51\x48\xce\xff\xff\x03\x3f\x31\x51\x48",
                            17);
  // The literal and the 15 stray bytes make 16, so the three sizes are smaller than, equal to and
  // larger than what the decoder has written when it fails.
  for (const std::size_t read_size : {std::size_t{1}, std::size_t{16}, 32 * kKiB}) {
    SCOPED_TRACE(read_size);
    const Decoded decoded = decode(header + deflate, 64 * kKiB, read_size);
    expect_error(decoded, ErrorKind::kDecode, "gzip: invalid compressed data");
    // Both an empty result and the lone "," pass: the literal may be lost with the fault, but no
    // stray byte may follow it.
    EXPECT_TRUE(is_prefix(decoded.data, ",")) << ::testing::PrintToString(decoded.data);
  }
}

TEST(GzipReaderCorrupt, DamageInTheMiddleComesAfterTheBytesBeforeIt) {
  const std::string original = random_bytes(512 * kKiB, 6);
  std::string coded = gzip(original);
  // Random data is coded as stored or near-stored blocks; damage near the end of the data.
  for (std::size_t i = coded.size() - 2000; i < coded.size() - 1000; ++i) {
    coded[i] = static_cast<char>(~coded[i]);
  }
  const Decoded decoded = decode(coded, 32 * kKiB);
  // Only the kind of error is checked, not its text: damage in a stored block can go unnoticed
  // until the checksum, while damage to a block's structure is invalid compressed data.
  ASSERT_TRUE(decoded.error.has_value());
  EXPECT_EQ(decoded.error->kind(), ErrorKind::kDecode);
  EXPECT_GT(decoded.data.size(), 256 * kKiB);
  // Only the first 256 KiB are compared. They lie well before the damage, whereas bytes after it
  // can come out wrong before the error is found.
  EXPECT_TRUE(is_prefix(decoded.data.substr(0, 256 * kKiB), original));
}

TEST(GzipReaderCorrupt, InvalidHeaders) {
  // With every optional field the header CRC sits after 10 fixed bytes, 2 + 8 of extra field,
  // "body.txt\0" and "a comment\0".
  constexpr std::size_t kHeaderCrcOffset = 10 + 2 + 8 + 9 + 10;
  struct Case {
    const char* what;
    bool full_header;
    std::size_t offset;
    std::uint8_t flipped_bits;
  };
  // The flips act on a valid header: the method byte goes from 8, deflate, to 7, and 0x20 sets a
  // flag bit that gzip reserves. The header CRC bytes are at offsets 39 and 40.
  const Case cases[] = {{"first magic byte", false, 0, 0x01},
                        {"second magic byte", false, 1, 0x01},
                        {"method not deflate", false, 2, 0x0f},
                        {"reserved flag", false, 3, 0x20},
                        {"header crc low byte", true, kHeaderCrcOffset, 0x01},
                        {"header crc high byte", true, kHeaderCrcOffset + 1, 0x80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string coded = gzip("hello", c.full_header);
    coded[c.offset] = static_cast<char>(coded[c.offset] ^ static_cast<char>(c.flipped_bits));
    const Decoded decoded = decode(coded);
    expect_error(decoded, ErrorKind::kDecode, "gzip: invalid header");
    EXPECT_EQ(decoded.data, "");
  }
}

// After a complete member, any further byte is read as the start of a new header, and padding is
// not skipped. A newline fails at the first magic byte, while 0x1f matches it and so runs into the
// end of input instead.
TEST(GzipReaderTrailingBytes, MustStartAnotherMember) {
  struct Case {
    const char* what;
    std::string trailing;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"text", "garbage after the member", ErrorKind::kDecode, "gzip: invalid header"},
      {"zero padding", std::string(16, '\0'), ErrorKind::kDecode, "gzip: invalid header"},
      {"a newline", "\n", ErrorKind::kDecode, "gzip: invalid header"},
      // The start of a header, then the end.
      {"half a magic number", "\x1f", ErrorKind::kUnexpectedEof, "gzip: unexpected EOF"},
  };
  const std::string original = text_bytes(40 * kKiB, 8);
  for (const Case& c : cases) {
    // One-byte pieces bring the trailing bytes separately from the member; large pieces let them
    // arrive in the same read as its end.
    for (std::size_t piece : {std::size_t{1}, std::size_t{64 * kKiB}}) {
      SCOPED_TRACE(::testing::Message() << c.what << " piece " << piece);
      const Decoded decoded = decode(gzip(original) + c.trailing, piece);
      expect_error(decoded, c.kind, c.text);
      EXPECT_TRUE(decoded.data == original);
    }
  }
}

// The source's own error must come out unchanged, not replaced by an unexpected EOF when it
// strikes inside a member. After a complete member it must still be reported rather than turned
// into a clean end.
TEST(GzipReaderSourceError, PassesThroughAfterTheDecodedPrefix) {
  const std::string original = text_bytes(300 * kKiB, 10);
  const std::string member = gzip(original);
  const Error reset(ErrorKind::kConnectionReset, "read: connection reset by peer");
  struct Case {
    const char* what;
    std::size_t coded_bytes;
    bool error_with_last_bytes;
  };
  const Case cases[] = {
      {"no bytes at all", 0, false},
      {"mid member, error alone", member.size() / 2, false},
      {"mid member, error with the last bytes", member.size() / 2, true},
      {"after a complete member, error alone", member.size(), false},
      {"after a complete member, error with the last bytes", member.size(), true},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{777}, std::size_t{64 * kKiB}}) {
      SCOPED_TRACE(::testing::Message() << c.what << " piece " << piece);
      GzipReader reader(std::make_unique<PiecewiseSource>(member.substr(0, c.coded_bytes), piece,
                                                          reset, c.error_with_last_bytes));
      const Decoded decoded = read_all(reader);
      expect_error(decoded, ErrorKind::kConnectionReset, "read: connection reset by peer");
      EXPECT_TRUE(is_prefix(decoded.data, original));
      // A complete member must be delivered in full before the error. Half a member must give at
      // least some bytes, and with no coded bytes the prefix check above already allows only an
      // empty or matching result.
      if (c.coded_bytes == member.size()) {
        EXPECT_TRUE(decoded.data == original);
      } else if (c.coded_bytes > 0) {
        EXPECT_GT(decoded.data.size(), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace httpc
