// A SOCKS5 proxy's messages: the pure parsers, and open_socks5 reading them from a stream.
// Input: one byte seeding the sizes of the pieces in which the answer arrives, one byte of flags
// (credentials, the kind of target, a reset at the end), then the proxy's bytes.
//
// Properties: a reply scans the same from any prefix that holds it, and a shorter prefix asks
// for more bytes, never more than the reply holds; open_socks5 gives the same outcome for the
// answer in pieces as for it whole, and leaves exactly the bytes after the reply in the stream.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_input.h"
#include "fuzz/printable_line.h"
#include "fuzz/scripted_answer.h"
#include "httpc/base/socks5_reply.h"
#include "httpc/base/text.h"
#include "httpc/base/url.h"
#include "httpc/stream/socks5.h"

namespace {

using httpc::ErrorKind;
using httpc::HostKind;
using httpc::Socks5Reply;
using httpc::Socks5ReplyNeedsBytes;
using httpc::fuzzing::check;

void check_scan(std::string_view bytes) {
  const auto scan = httpc::scan_socks5_reply(bytes);
  if (!scan) {
    check(scan.error().kind() == ErrorKind::kProxy && scan.error().text().starts_with("socks5: "),
          "a socks5 failure is a proxy error starting \"socks5: \"");
    httpc::fuzzing::check_printable_line(scan.error().text());
    return;
  }
  if (const auto* needs = std::get_if<Socks5ReplyNeedsBytes>(&*scan)) {
    check(needs->total > bytes.size(), "more bytes are asked only when missing");
    check(needs->total <= httpc::kMaxSocks5ReplyBytes, "a reply is never longer than the most");
    return;
  }
  const Socks5Reply reply = std::get<Socks5Reply>(*scan);
  check(reply.size <= bytes.size() && reply.size <= httpc::kMaxSocks5ReplyBytes,
        "a reply lies within the bytes");
  check(reply.code == static_cast<std::uint8_t>(bytes[1]), "the code is REP");
  for (std::size_t length = 0; length <= reply.size; ++length) {
    const auto prefix = httpc::scan_socks5_reply(bytes.substr(0, length));
    check(prefix.has_value(), "a prefix of a reply is no error");
    if (length == reply.size) {
      const auto* same = std::get_if<Socks5Reply>(&*prefix);
      check(same && same->size == reply.size && same->code == reply.code,
            "the reply alone scans as the same reply");
    } else {
      const auto* needs = std::get_if<Socks5ReplyNeedsBytes>(&*prefix);
      check(needs && needs->total > length && needs->total <= reply.size,
            "a prefix asks for more bytes, within the reply");
    }
  }
  if (reply.code != 0) {
    check(!httpc::socks5_reply_cause(reply.code).empty(), "every code has a cause");
  }
}

void check_two_byte_answers(std::string_view bytes) {
  if (bytes.size() < 2) {
    return;
  }
  const std::string_view pair = bytes.substr(0, 2);
  const auto version = static_cast<std::uint8_t>(pair[0]);
  const auto value = static_cast<std::uint8_t>(pair[1]);
  for (const bool offered : {false, true}) {
    const auto method = httpc::parse_socks5_method_choice(pair, offered);
    const bool acceptable = version == 5 && (value == 0 || (value == 2 && offered));
    check(method.has_value() == acceptable, "only an offered method is taken");
  }
  const auto auth = httpc::parse_socks5_auth_reply(pair);
  check(auth.has_value() == ((version == 1 || version == 5) && value == 0),
        "authentication succeeds only on status 0");
}

struct Outcome {
  bool connected = false;
  std::string text;  // the bytes left in the stream, or the error text
  bool operator==(const Outcome&) const = default;
};

struct Target {
  std::string_view host;
  HostKind kind;
};

Outcome open(std::string_view answer, std::optional<std::uint8_t> piece_seed, bool reset_at_end,
             const std::optional<httpc::Credentials>& credentials, Target target) {
  auto stream = httpc::fuzzing::scripted_answer(answer, piece_seed, 8, reset_at_end);
  auto tunnel = httpc::open_socks5(std::move(stream), target.host, target.kind, 443, credentials,
                                   httpc::Deadline::never());
  Outcome outcome;
  if (!tunnel) {
    check(!tunnel.error().text().empty(), "a failure says why");
    httpc::fuzzing::check_printable_line(tunnel.error().text());
    outcome.text = tunnel.error().text();
    return outcome;
  }
  outcome.connected = true;
  char buffer[5];
  for (std::size_t reads = 0; reads <= answer.size(); ++reads) {
    const auto read = (*tunnel)->read_some(buffer, httpc::Deadline::never());
    if (!read || *read == 0) {
      break;
    }
    outcome.text.append(buffer, *read);
  }
  return outcome;
}

// The bytes of the proxy's messages at the start of `answer` when it lets the client connect.
std::optional<std::size_t> messages_size(std::string_view answer, bool password_offered) {
  if (answer.size() < 2) {
    return std::nullopt;
  }
  std::size_t size = 2;
  if (password_offered && static_cast<std::uint8_t>(answer[1]) == 2) {
    size += 2;
  }
  const auto scan = httpc::scan_socks5_reply(answer.substr(std::min(size, answer.size())));
  if (!scan || !std::holds_alternative<Socks5Reply>(*scan)) {
    return std::nullopt;
  }
  return size + std::get<Socks5Reply>(*scan).size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httpc::fuzzing::FuzzInput input(data, size);
  const std::uint8_t seed = input.byte();
  const std::uint8_t flags = input.byte();
  const std::string_view answer = input.rest();

  check_scan(answer);
  check_two_byte_answers(answer);

  std::optional<httpc::Credentials> credentials;
  if ((flags & 1) != 0) {
    credentials = httpc::Credentials{"user", "secret"};
  }
  const bool reset_at_end = (flags & 2) != 0;
  constexpr Target kTargets[] = {
      {"example.com", HostKind::kName},
      {"192.0.2.1", HostKind::kIpv4},
      {"2001:db8::1", HostKind::kIpv6},
  };
  const Target target = kTargets[(flags >> 2) % 3];

  const Outcome whole = open(answer, std::nullopt, reset_at_end, credentials, target);
  const Outcome in_pieces = open(answer, seed, reset_at_end, credentials, target);
  if (!(whole == in_pieces)) {
    std::fprintf(stderr, "whole: %s %s\nin pieces: %s %s\n",
                 whole.connected ? "connected" : "error", httpc::quote(whole.text).c_str(),
                 in_pieces.connected ? "connected" : "error", httpc::quote(in_pieces.text).c_str());
  }
  check(whole == in_pieces, "an answer in pieces reads as the whole answer");
  if (whole.connected) {
    const std::optional<std::size_t> used = messages_size(answer, credentials.has_value());
    check(used.has_value(), "a connection follows complete messages");
    check(whole.text == answer.substr(*used), "the bytes after the reply stay in the stream");
  }
  return 0;
}
