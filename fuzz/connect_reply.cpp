// A proxy's answer to CONNECT, read by open_connect_tunnel. Input: one byte seeding the sizes
// of the pieces in which the answer arrives, one byte of flags (credentials, a reset at the
// end), then the proxy's bytes.
//
// Properties: the answer read in pieces gives the same tunnel or the same error as read whole;
// through a tunnel come exactly the bytes that followed the answer, which ends in an empty line.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "fuzz/printable_line.h"
#include "fuzz/scripted_answer.h"
#include "httpc/base/text.h"
#include "httpc/base/url.h"
#include "httpc/stream/connect_tunnel.h"
#include "tests/support/scripted_stream.h"

namespace {

using httpc::fuzzing::check;
using httpc::testing::ScriptedStream;

constexpr std::string_view kTarget = "example.com:443";

struct Outcome {
  bool tunnel = false;
  std::string text;            // the bytes through the tunnel, or the error text
  bool tunnel_failed = false;  // the tunnel's read failed at the end (the scripted reset)

  bool operator==(const Outcome&) const = default;
};

Outcome open(std::string_view answer, std::optional<std::uint8_t> piece_seed, bool reset_at_end,
             const std::optional<httpc::Credentials>& credentials) {
  auto stream = httpc::fuzzing::scripted_answer(answer, piece_seed, 32, reset_at_end);
  const ScriptedStream& script = *stream;

  auto tunnel =
      httpc::open_connect_tunnel(std::move(stream), kTarget, credentials, httpc::Deadline::never());
  Outcome outcome;
  if (!tunnel) {
    check(!tunnel.error().text().empty(), "a failure says why");
    httpc::fuzzing::check_printable_line(tunnel.error().text());
    outcome.text = tunnel.error().text();
    return outcome;
  }
  const std::string& request = script.written();
  check(request.starts_with("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n") &&
            request.ends_with("\r\n\r\n"),
        "the request asks for the target");
  check((request.find("\r\nProxy-Authorization: Basic ") != std::string::npos) ==
            credentials.has_value(),
        "credentials go to the proxy when given");

  outcome.tunnel = true;
  char buffer[7];
  for (std::size_t reads = 0; reads <= answer.size(); ++reads) {
    const auto read = (*tunnel)->read_some(buffer, httpc::Deadline::never());
    if (!read) {
      outcome.tunnel_failed = true;
      break;
    }
    if (*read == 0) {
      break;
    }
    outcome.text.append(buffer, *read);
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httpc::fuzzing::FuzzInput input(data, size);
  const std::uint8_t seed = input.byte();
  const std::uint8_t flags = input.byte();
  const std::string_view answer = input.rest();
  const bool reset_at_end = (flags & 1) != 0;
  std::optional<httpc::Credentials> credentials;
  if ((flags & 2) != 0) {
    credentials = httpc::Credentials{"user", "pass:word"};
  }

  const Outcome whole = open(answer, std::nullopt, reset_at_end, credentials);
  const Outcome in_pieces = open(answer, seed, reset_at_end, credentials);
  if (!(whole == in_pieces)) {
    std::fprintf(stderr, "whole: %s %s\nin pieces: %s %s\n", whole.tunnel ? "tunnel" : "error",
                 httpc::quote(whole.text).c_str(), in_pieces.tunnel ? "tunnel" : "error",
                 httpc::quote(in_pieces.text).c_str());
  }
  check(whole == in_pieces, "an answer in pieces reads as the whole answer");
  if (whole.tunnel) {
    check(whole.tunnel_failed == reset_at_end, "the tunnel passes the stream's end on");
    check(answer.ends_with(whole.text), "the tunnel carries the bytes after the answer");
    const std::string_view head = answer.substr(0, answer.size() - whole.text.size());
    check(head.ends_with("\n\n") || head.ends_with("\n\r\n"), "the answer ends in an empty line");
  }
  return 0;
}
