// The HTTP/1.1 response parser with every body framing, fed through Http1Codec as a server's
// bytes. Input: one byte choosing the body read size, two bytes choosing a cut point, one byte
// saying whether the stream ends cleanly or with a reset, then the server's bytes.
//
// Properties: the same bytes cut in two reads give the same head, body and outcome as in one
// read, also with a different read size; the body never holds more bytes than the server sent.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/printable_line.h"
#include "httpc/base/text.h"
#include "httpc/codec/http1_codec.h"
#include "tests/support/scripted_stream.h"

namespace {

using httpc::BodyRead;
using httpc::Error;
using httpc::ErrorKind;
using httpc::fuzzing::check;
using httpc::testing::ScriptedStream;

// A body read per server byte, and a few more for the end, bound every drain.
constexpr std::size_t kExtraReads = 16;

// Odd sizes, so that reads end inside chunk-size lines and CRLFs.
constexpr std::array<std::size_t, 8> kReadSizes = {1, 2, 3, 7, 16, 255, 4096, 32 * 1024};

struct Exchange {
  bool head_ok = false;
  int status = 0;
  std::vector<httpc::Header> headers;
  std::string error_text;  // of start() or of the body
  std::optional<ErrorKind> error_kind;
  std::string body;
  bool ended = false;

  bool operator==(const Exchange& other) const {
    if (head_ok != other.head_ok || status != other.status || error_text != other.error_text ||
        error_kind != other.error_kind || body != other.body || ended != other.ended ||
        headers.size() != other.headers.size()) {
      return false;
    }
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (headers[i].name != other.headers[i].name || headers[i].value != other.headers[i].value) {
        return false;
      }
    }
    return true;
  }
};

void describe(const char* label, const Exchange& exchange) {
  std::fprintf(stderr, "%s: head %s status %d, %zu fields, body %zu bytes %s, %s %s\n", label,
               exchange.head_ok ? "ok" : "failed", exchange.status, exchange.headers.size(),
               exchange.body.size(), httpc::quote(exchange.body.substr(0, 200)).c_str(),
               exchange.ended ? "end" : "error", exchange.error_text.c_str());
}

Exchange run(std::vector<std::string_view> pieces, bool reset_at_end, std::size_t read_size,
             std::size_t server_bytes) {
  auto stream = std::make_unique<ScriptedStream>();
  for (std::string_view piece : pieces) {
    stream->then_bytes(std::string(piece));
  }
  if (reset_at_end) {
    stream->then_error(Error(ErrorKind::kConnectionReset, "connection reset by peer"));
  } else {
    stream->then_end();
  }
  httpc::Http1Codec codec(std::move(stream));
  Exchange exchange;
  auto head = codec.start(httpc::Request{"https", "example.com", "/", {}});
  if (!head) {
    exchange.error_text = head.error().text();
    httpc::fuzzing::check_printable_line(exchange.error_text);
    exchange.error_kind = head.error().kind();
    return exchange;
  }
  exchange.head_ok = true;
  exchange.status = head->status;
  exchange.headers = head->headers;

  std::string buffer(read_size, '\0');
  for (std::size_t reads = 0; reads < server_bytes + kExtraReads; ++reads) {
    const BodyRead read = codec.read_body(buffer);
    check(read.count <= read_size, "a read fills at most the buffer");
    exchange.body.append(buffer.data(), read.count);
    if (read.error) {
      exchange.error_text = read.error->text();
      httpc::fuzzing::check_printable_line(exchange.error_text);
      exchange.error_kind = read.error->kind();
      break;
    }
    if (read.end) {
      exchange.ended = true;
      break;
    }
    check(read.count > 0, "a read without end or error gives bytes");
  }
  check(exchange.ended || exchange.error_kind, "the body ends within a read per byte");
  // Once over, a read repeats the outcome with no bytes.
  const BodyRead again = codec.read_body(buffer);
  check(again.count == 0 && again.end == exchange.ended &&
            again.error.has_value() == exchange.error_kind.has_value(),
        "a read after the end repeats the outcome");
  check(exchange.body.size() <= server_bytes, "the body is no longer than the server's bytes");
  return exchange;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httpc::fuzzing::FuzzInput input(data, size);
  const std::uint8_t sizes = input.byte();
  const std::uint16_t cut_selector = input.word();
  const bool reset_at_end = (input.byte() & 1) != 0;
  const std::string_view server = input.rest();
  const std::size_t cut = httpc::fuzzing::cut_point(cut_selector, server.size());

  const std::size_t whole_read_size = kReadSizes[sizes % kReadSizes.size()];
  const std::size_t split_read_size = kReadSizes[(sizes >> 3) % kReadSizes.size()];
  const Exchange whole = run({server}, reset_at_end, whole_read_size, server.size());
  const Exchange split = run({server.substr(0, cut), server.substr(cut)}, reset_at_end,
                             split_read_size, server.size());
  if (!(whole == split)) {
    std::fprintf(stderr, "cut at %zu, read sizes %zu and %zu\n", cut, whole_read_size,
                 split_read_size);
    describe("whole", whole);
    describe("split", split);
  }
  check(whole == split, "bytes cut in two reads parse as in one");
  return 0;
}
