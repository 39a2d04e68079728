// The gzip body stage against zlib's inflate, an independent decoder. Input: one byte seeding
// the sizes of the pieces in which the coded body arrives, one byte choosing the read size, one
// byte choosing a cut and a compression level, then the bytes.
//
// Properties: when zlib decodes the bytes as a gzip body (members one after another), the
// reader gives the same bytes and the end; when zlib fails, so does the reader, after a prefix
// of the bytes zlib gave before failing (where zlib refuses an incomplete Huffman code or a
// distance before the start, which ISA-L takes, the bytes before that point agree). The bytes
// compressed by zlib (in one or two members) decode to themselves.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "fuzz/printable_line.h"
#include "httpc/base/text.h"
#include "httpc/body/gzip_reader.h"

namespace {

using httpc::BodyRead;
using httpc::fuzzing::check;
using httpc::fuzzing::PieceSizes;

constexpr std::array<std::size_t, 6> kReadSizes = {1, 3, 64, 1000, 4096, 32 * 1024};

// Deflate expands at most about 1032 times; past that no decoder may still be giving bytes.
constexpr std::size_t kMaxExpansion = 1100;

// Serves `bytes` in pieces of varying size; the last piece comes with the end, or the end alone.
class PiecewiseSource : public httpc::BodyReader {
 public:
  PiecewiseSource(std::string bytes, std::uint8_t seed, bool end_with_last_piece)
      : bytes_(std::move(bytes)), sizes_(seed, 300), end_with_last_piece_(end_with_last_piece) {}

  BodyRead read(std::span<char> buffer) override {
    check(!ended_, "the source is not read after its end");
    const std::size_t count = std::min({buffer.size(), sizes_.next(), bytes_.size() - offset_});
    std::copy_n(bytes_.data() + offset_, count, buffer.data());
    offset_ += count;
    if (offset_ == bytes_.size() && (count == 0 || end_with_last_piece_)) {
      ended_ = true;
      return BodyRead::finished(count);
    }
    return BodyRead::bytes(count);
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  PieceSizes sizes_;
  bool end_with_last_piece_;
  bool ended_ = false;
};

struct Decoded {
  std::string bytes;
  bool ok = false;
  // zlib refused something that ISA-L takes: a block's Huffman code that is incomplete (ISA-L
  // decodes on until a symbol has no code), or a match that reaches back before the start of
  // the member (ISA-L copies from its history, zeros at first, and may fail only later). Past
  // that point the two decoders part; before it they must agree.
  bool refused_what_isal_takes = false;
};

bool is_lenient_refusal(const char* message) {
  if (message == nullptr) {
    return false;
  }
  const std::string_view text(message);
  return text == "invalid code lengths set" || text == "invalid literal/lengths set" ||
         text == "invalid distances set" || text == "invalid distance too far back";
}

// zlib's decoding of a gzip body of any number of members.
Decoded zlib_decode(std::string_view coded) {
  Decoded decoded;
  z_stream stream{};
  check(inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK, "zlib starts");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  stream.avail_in = static_cast<uInt>(coded.size());
  std::array<char, 16 * 1024> out;
  while (stream.avail_in > 0) {
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    decoded.bytes.append(out.data(), out.size() - stream.avail_out);
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0) {
        decoded.ok = true;
        break;
      }
      inflateReset(&stream);
      continue;
    }
    if (status != Z_OK) {
      decoded.refused_what_isal_takes = is_lenient_refusal(stream.msg);
      break;  // corrupt data, or input used up inside a member
    }
  }
  if (coded.empty()) {
    decoded.ok = true;
  } else if (stream.avail_in == 0 && !decoded.ok) {
    // The input ended inside a member: drain what zlib still holds.
    for (int drains = 0; drains < 1'000'000; ++drains) {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&stream, Z_NO_FLUSH);
      decoded.bytes.append(out.data(), out.size() - stream.avail_out);
      if (status != Z_OK || stream.avail_out != 0) {
        break;
      }
    }
  }
  inflateEnd(&stream);
  return decoded;
}

std::string zlib_encode(std::string_view plain, int level) {
  z_stream stream{};
  check(deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK,
        "zlib starts");
  std::string coded(deflateBound(&stream, static_cast<uLong>(plain.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(coded.data());
  stream.avail_out = static_cast<uInt>(coded.size());
  check(deflate(&stream, Z_FINISH) == Z_STREAM_END, "zlib compresses in one call");
  coded.resize(stream.total_out);
  deflateEnd(&stream);
  return coded;
}

Decoded ours(std::string coded, std::uint8_t seed, bool end_with_last_piece,
             std::size_t read_size) {
  const std::size_t coded_size = coded.size();
  httpc::GzipReader reader(
      std::make_unique<PiecewiseSource>(std::move(coded), seed, end_with_last_piece));
  Decoded decoded;
  std::string buffer(read_size, '\0');
  const std::size_t max_reads = (coded_size * kMaxExpansion) / read_size + coded_size + 64;
  for (std::size_t reads = 0; reads < max_reads; ++reads) {
    const BodyRead read = reader.read(buffer);
    check(read.count <= read_size, "a read fills at most the buffer");
    decoded.bytes.append(buffer.data(), read.count);
    if (read.end || read.error) {
      check(!(read.end && read.error), "a read ends or fails, not both");
      if (read.error) {
        httpc::fuzzing::check_printable_line(read.error->text());
      }
      decoded.ok = read.end;
      const BodyRead again = reader.read(buffer);
      check(again.count == 0 && again.end == read.end && again.error.has_value() == !read.end,
            "a read after the end repeats the outcome");
      return decoded;
    }
    check(read.count > 0, "a read without end or error gives bytes");
  }
  check(false, "the body ends within the reads that its size allows");
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httpc::fuzzing::FuzzInput input(data, size);
  const std::uint8_t seed = input.byte();
  const std::uint8_t sizes = input.byte();
  const std::uint8_t cut_and_level = input.byte();
  const std::string_view bytes = input.rest();
  std::size_t read_size = kReadSizes[sizes % kReadSizes.size()];
  const bool end_with_last_piece = (sizes & 0x80) != 0;

  const Decoded reference = zlib_decode(bytes);
  // Bodies that expand a lot are read in larger pieces, so that one input stays quick.
  read_size = std::max(read_size, reference.bytes.size() / 256);
  const Decoded decoded = ours(std::string(bytes), seed, end_with_last_piece, read_size);
  if (reference.ok) {
    if (!decoded.ok || decoded.bytes != reference.bytes) {
      std::fprintf(stderr, "zlib: %zu bytes, ok; ours: %zu bytes, %s\n", reference.bytes.size(),
                   decoded.bytes.size(), decoded.ok ? "ok" : "failed");
    }
    check(decoded.ok, "a body that zlib decodes decodes");
    check(decoded.bytes == reference.bytes, "a body decodes to what zlib gives");
  } else if (reference.refused_what_isal_takes) {
    const std::size_t common = std::min(decoded.bytes.size(), reference.bytes.size());
    check(decoded.bytes.substr(0, common) == reference.bytes.substr(0, common),
          "the bytes before what zlib refuses agree with zlib's");
  } else {
    if (decoded.ok || !std::string_view(reference.bytes).starts_with(decoded.bytes)) {
      std::fprintf(stderr, "zlib: %zu bytes, failed; ours: %zu bytes, %s\nzlib: %s\nours: %s\n",
                   reference.bytes.size(), decoded.bytes.size(), decoded.ok ? "ok" : "failed",
                   httpc::quote(reference.bytes.substr(0, 256)).c_str(),
                   httpc::quote(decoded.bytes.substr(0, 256)).c_str());
    }
    check(!decoded.ok, "a body that zlib rejects fails");
    check(std::string_view(reference.bytes).starts_with(decoded.bytes),
          "the bytes before a failure are a prefix of zlib's");
  }

  // The round trip, in one member or in two cut at a chosen point.
  const int level = cut_and_level % 10;
  const std::size_t cut =
      (cut_and_level & 0x80) != 0 ? bytes.size() * (cut_and_level & 0x0f) / 16 : bytes.size();
  std::string coded = zlib_encode(bytes.substr(0, cut), level);
  if (cut < bytes.size()) {
    coded += zlib_encode(bytes.substr(cut), level);
  }
  const Decoded round_trip =
      ours(coded, seed, end_with_last_piece, kReadSizes[(sizes >> 3) % kReadSizes.size()]);
  check(round_trip.ok, "zlib's gzip of the bytes decodes");
  check(round_trip.bytes == bytes, "zlib's gzip of the bytes decodes to them");
  return 0;
}
