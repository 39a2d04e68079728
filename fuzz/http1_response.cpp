// The HTTP/1.1 response parser with every body framing, fed through Http1Codec as a server's
// bytes. Input: one byte choosing the body read size, two bytes choosing a cut point, one byte
// saying whether the stream ends cleanly, with a reset, or falls silent (a server keeping the
// connection for the next request), then the server's bytes.
//
// Properties: the same bytes cut in two reads give the same head, body, outcome and verdict on
// reuse as in one read, also with a different read size; the body never holds more bytes than
// the server sent; a connection is ready for the next request only when the codec has taken
// every byte the server sent; giving the body up (discard_body) keeps the connection exactly when
// reading it would have ended within the budget and left the connection reusable.

#include <array>
#include <chrono>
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

// discard_body gives up a body past this many bytes.
constexpr std::size_t kDiscardBudget = 1024;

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
  // After the body. Whether bytes past the body were already read depends on the cut, so only
  // `ready`, which looks below the codec, is the same however the bytes arrive.
  bool reusable = false;
  bool ready = false;  // for the next request

  bool operator==(const Exchange& other) const {
    if (head_ok != other.head_ok || status != other.status || error_text != other.error_text ||
        error_kind != other.error_kind || body != other.body || ended != other.ended ||
        ready != other.ready || headers.size() != other.headers.size()) {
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

// How the server's bytes end.
enum class Ending { kClose, kReset, kSilence };

std::unique_ptr<ScriptedStream> server_stream(const std::vector<std::string_view>& pieces,
                                              Ending ending) {
  auto stream = std::make_unique<ScriptedStream>();
  for (std::string_view piece : pieces) {
    stream->then_bytes(std::string(piece));
  }
  switch (ending) {
    case Ending::kClose:
      stream->then_end();
      break;
    case Ending::kReset:
      stream->then_error(Error(ErrorKind::kConnectionReset, "connection reset by peer"));
      break;
    case Ending::kSilence:
      stream->then_silence_until_written();
      break;
  }
  return stream;
}

Exchange run(std::vector<std::string_view> pieces, Ending ending, std::size_t read_size,
             std::size_t server_bytes) {
  auto owned = server_stream(pieces, ending);
  const ScriptedStream& stream = *owned;
  httpc::Http1Codec codec(std::move(owned));
  Exchange exchange;
  auto head = codec.start(httpc::Request{"https", "example.com", "/", {}});
  if (!head) {
    check(!codec.failed_before_response() || server_bytes == 0,
          "a request counts as unanswered only when no byte of the server's came");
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
  exchange.reusable = codec.reusable();
  exchange.ready = codec.ready_for_next_request();
  if (exchange.ready) {
    check(exchange.reusable && ending == Ending::kSilence && !stream.has_pending_input(),
          "a connection ready for the next request holds no byte of the server's");
  }
  return exchange;
}

// Gives the body up instead of reading it; true when the connection was kept.
bool discard(std::string_view server, Ending ending) {
  httpc::Http1Codec codec(server_stream({server}, ending));
  if (!codec.start(httpc::Request{"https", "example.com", "/", {}})) {
    return false;
  }
  return codec.discard_body(httpc::Deadline::after(std::chrono::seconds(1)), kDiscardBudget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httpc::fuzzing::FuzzInput input(data, size);
  const std::uint8_t sizes = input.byte();
  const std::uint16_t cut_selector = input.word();
  const std::uint8_t ending_selector = input.byte() % 3;
  const Ending ending = ending_selector == 0   ? Ending::kClose
                        : ending_selector == 1 ? Ending::kReset
                                               : Ending::kSilence;
  const std::string_view server = input.rest();
  const std::size_t cut = httpc::fuzzing::cut_point(cut_selector, server.size());

  const std::size_t whole_read_size = kReadSizes[sizes % kReadSizes.size()];
  const std::size_t split_read_size = kReadSizes[(sizes >> 3) % kReadSizes.size()];
  const Exchange whole = run({server}, ending, whole_read_size, server.size());
  const Exchange split =
      run({server.substr(0, cut), server.substr(cut)}, ending, split_read_size, server.size());
  if (!(whole == split)) {
    std::fprintf(stderr, "cut at %zu, read sizes %zu and %zu\n", cut, whole_read_size,
                 split_read_size);
    describe("whole", whole);
    describe("split", split);
  }
  check(whole == split, "bytes cut in two reads parse as in one");
  check(discard(server, ending) ==
            (whole.ended && whole.reusable && whole.body.size() <= kDiscardBudget),
        "giving the body up keeps the connection when reading it would have");
  return 0;
}
