// The HTTP/2 codec fed a server's bytes: the server's connection preface (an empty SETTINGS
// frame), then the fuzzer's frames, arriving in pieces whose sizes the first byte seeds.
//
// Properties: start() and the body reads end (the script ends in a clean close); the body never
// holds more bytes than the server sent; what the codec writes stays in proportion to what it
// received (each server frame draws at most one small frame in answer).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "httpc/codec/http2_codec.h"
#include "tests/support/scripted_stream.h"

namespace {

using httpc::BodyRead;
using httpc::fuzzing::check;
using httpc::fuzzing::PieceSizes;
using httpc::testing::ScriptedStream;

constexpr std::string_view kServerPreface("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

// The preface, our SETTINGS and the request, with room to spare.
constexpr std::size_t kOwnFramesBytes = 4096;

constexpr std::size_t kReadSizes[] = {1, 5, 1024, 16 * 1024, 64 * 1024};

// Lends a stream kept here, so that what the codec wrote can be looked at after it is gone.
class BorrowedStream final : public httpc::Stream {
 public:
  explicit BorrowedStream(httpc::Stream& lender) : lender_(lender) {}
  httpc::Result<std::size_t> read_some(std::span<char> buffer, httpc::Deadline deadline) override {
    return lender_.read_some(buffer, deadline);
  }
  httpc::Result<void> write_all(std::string_view bytes, httpc::Deadline deadline) override {
    return lender_.write_all(bytes, deadline);
  }

 private:
  httpc::Stream& lender_;
};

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
    std::size_t body_bytes = 0;
    bool over = false;
    for (std::size_t reads = 0; reads < server.size() + 16 && !over; ++reads) {
      const BodyRead read = (*codec)->read_body(buffer);
      check(read.count <= read_size, "a read fills at most the buffer");
      body_bytes += read.count;
      over = read.end || read.error.has_value();
      check(over || read.count > 0, "a read without end or error gives bytes");
    }
    check(over, "the body ends within a read per byte");
    check(body_bytes <= server.size(), "the body is no longer than the server's bytes");
    const BodyRead again = (*codec)->read_body(buffer);
    check(again.count == 0 && (again.end || again.error), "a read after the end repeats it");
  } else {
    check(!head.error().text().empty(), "a failure says why");
  }
  check(stream.written().size() <= 2 * server.size() + kOwnFramesBytes,
        "the codec answers in proportion to what it received");
  return 0;
}
