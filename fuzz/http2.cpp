// The HTTP/2 codec fed a server's bytes: the server's connection preface (an empty SETTINGS
// frame), then the fuzzer's frames, arriving in pieces whose sizes the first byte seeds.
//
// Properties: start() and the body reads end (the script ends in a clean close); a body that
// ends well is exactly the payload of the DATA frames of the request's stream up to END_STREAM,
// padding removed, and any body is a prefix of that; the closed connection is never ready for
// another request, whatever frames preceded the close; what the codec writes stays in proportion
// to what it received (each server frame draws at most one small frame in answer).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "fuzz/printable_line.h"
#include "httpc/codec/http2_codec.h"
#include "tests/support/borrowed_stream.h"
#include "tests/support/scripted_stream.h"

namespace {

using httpc::BodyRead;
using httpc::fuzzing::check;
using httpc::fuzzing::PieceSizes;
using httpc::testing::BorrowedStream;
using httpc::testing::ScriptedStream;

constexpr std::string_view kServerPreface("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

// The preface, our SETTINGS and the request, with room to spare.
constexpr std::size_t kOwnFramesBytes = 4096;

constexpr std::size_t kReadSizes[] = {1, 5, 1024, 16 * 1024, 64 * 1024};

// The body that the server's frames carry on stream 1, up to the frame with END_STREAM: the
// DATA payloads without padding, read from the frame headers alone (RFC 9113 sections 4.1, 6.1).
// Frames are not checked: the codec fails on a malformed one, and its body then only has to be a
// prefix of this.
std::string data_of_first_stream(std::string_view frames) {
  constexpr std::uint8_t kData = 0x0;
  constexpr std::uint8_t kHeaders = 0x1;
  constexpr std::uint8_t kEndStream = 0x1;
  constexpr std::uint8_t kPadded = 0x8;
  std::string body;
  while (frames.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(frames[i]); };
    const std::size_t length = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
    const std::uint8_t type = byte(3);
    const std::uint8_t flags = byte(4);
    const std::uint32_t stream = (std::uint32_t{byte(5)} << 24 | std::uint32_t{byte(6)} << 16 |
                                  std::uint32_t{byte(7)} << 8 | byte(8)) &
                                 0x7fffffff;
    // The last frame may be cut short: its data so far arrives all the same.
    const bool complete = frames.size() >= 9 + length;
    const std::string_view payload = frames.substr(9, length);
    frames.remove_prefix(complete ? 9 + length : frames.size());
    if (stream != 1) {
      continue;
    }
    if (type == kData) {
      std::size_t begin = 0;
      std::size_t end = length;
      if ((flags & kPadded) != 0) {
        if (payload.empty()) {
          break;
        }
        const std::size_t padding = static_cast<std::uint8_t>(payload.front());
        begin = 1;
        end = length >= 1 + padding ? length - padding : 1;
      }
      if (payload.size() > begin) {
        body.append(payload.substr(begin, std::min(end, payload.size()) - begin));
      }
    }
    if (!complete) {
      break;
    }
    if ((type == kData || type == kHeaders) && (flags & kEndStream) != 0) {
      break;
    }
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httpc::fuzzing::FuzzInput input(data, size);
  PieceSizes pieces(input.byte(), 64);
  const std::size_t read_size = kReadSizes[input.byte() % std::size(kReadSizes)];
  const std::string server = std::string(kServerPreface) + std::string(input.rest());

  ScriptedStream stream;
  for (std::size_t offset = 0; offset < server.size();) {
    const std::size_t piece = pieces.next();
    stream.then_bytes(server.substr(offset, piece));
    offset += piece;
  }
  stream.then_end();

  auto codec = httpc::Http2Codec::create(std::make_unique<BorrowedStream>(stream));
  check(codec.has_value(), "the codec starts over a working stream");
  const auto head = (*codec)->start(httpc::Request{"https", "example.com", "/", {}});
  if (head) {
    std::string buffer(read_size, '\0');
    std::string body;
    bool over = false;
    bool ended = false;
    for (std::size_t reads = 0; reads < server.size() + 16 && !over; ++reads) {
      const BodyRead read = (*codec)->read_body(buffer);
      check(read.count <= read_size, "a read fills at most the buffer");
      body.append(buffer.data(), read.count);
      ended = read.end;
      over = read.end || read.error.has_value();
      if (read.error) {
        httpc::fuzzing::check_printable_line(read.error->text());
      }
      check(over || read.count > 0, "a read without end or error gives bytes");
    }
    check(over, "the body ends within a read per byte");
    const std::string sent = data_of_first_stream(server);
    check(std::string_view(sent).starts_with(body), "the body is what the DATA frames carried");
    check(!ended || body == sent, "a body that ends is all that the DATA frames carried");
    const BodyRead again = (*codec)->read_body(buffer);
    check(again.count == 0 && (again.end || again.error), "a read after the end repeats it");
  } else {
    check(!head.error().text().empty(), "a failure says why");
    httpc::fuzzing::check_printable_line(head.error().text());
  }
  // Whatever came before, the server has closed: taking in the frames that are left must see it.
  check(!(*codec)->ready_for_next_request(), "a closed connection never carries another request");
  check(stream.written().size() <= 2 * server.size() + kOwnFramesBytes,
        "the codec answers in proportion to what it received");
  return 0;
}
