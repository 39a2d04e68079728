/*
 * Checks open_socks5 from the proxy's side: the bytes it sends, the errors it reports, and that
 * the tunnel starts right after the proxy's reply. The exchange is a greeting and the proxy's
 * choice of method, a login if the proxy chose one, then the connect request and its reply. The
 * constants below hold messages of these steps, and the tests join them into scripts, queued
 * before open() runs the whole exchange. One test uses a loopback server to let real time pass,
 * and the last calls scan_socks5_reply directly, with no stream at all.
 */
#include "httpc/stream/socks5.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "httpc/base/socks5_reply.h"
#include "httpc/stream/dial.h"
#include "tests/support/borrowed_stream.h"
#include "tests/support/scripted_stream.h"
#include "tests/unit/stream/tls_test_pki.h"

namespace {

using httpc::Credentials;
using httpc::Deadline;
using httpc::Error;
using httpc::ErrorKind;
using httpc::HostKind;
using httpc::Stream;
using httpc::testing::BorrowedStream;
using httpc::testing::ScriptedStream;

// Takes numbers instead of a literal because the messages are full of zero bytes, at which a
// string made from a literal would end. Values must lie in 0 to 255; the cast keeps just the low
// eight bits.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) {
    out += static_cast<char>(value);
  }
  return out;
}

// The defaults describe the same target as kExampleRequest and the "example.com:443" in the
// expected error texts, so they have to change together. Tests pass {} to get them.
struct Target {
  std::string host = "example.com";
  HostKind kind = HostKind::kName;
  std::uint16_t port = 443;
};

// As the tunnel owns just the wrapper, `proxy` stays with the test, which reads written() from it
// afterwards and must keep it alive as long as the tunnel.
httpc::Result<std::unique_ptr<Stream>> open(ScriptedStream& proxy, const Target& target = {},
                                            const std::optional<Credentials>& credentials = {},
                                            Deadline deadline = Deadline::never()) {
  return httpc::open_socks5(std::make_unique<BorrowedStream>(proxy), target.host, target.kind,
                            target.port, credentials, deadline);
}

// A greeting is the version, the number of methods offered, then the methods: 0 is no
// authentication, 2 is user name and password.
const std::string kNoAuthGreeting = bytes({5, 1, 0});
const std::string kPasswordGreeting = bytes({5, 2, 0, 2});
const std::string kChoseNoAuth = bytes({5, 0});
const std::string kChosePassword = bytes({5, 2});
// The login has a version number of its own, 1 and not 5; the 0 after it means success.
const std::string kAuthAccepted = bytes({1, 0});
// Version 5, command 1 (connect), a reserved 0, address type 3 (a name), the name's length and the
// name, then the port with its high byte first: 0x01bb is 443.
const std::string kExampleRequest = bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({0x01, 0xbb});
// Succeeded, bound to 10.0.0.1:4660.
const std::string kSucceeded = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34});

std::string reply_with_code(int code) {
  return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0});
}

TEST(Socks5, SendsTheRequestForEachKindOfTarget) {
  struct Case {
    Target target;
    std::string request;
  };
  // Names go out with a one-byte length, so 255 is the longest that fits. Addresses go out in
  // binary without a length: 4 bytes for type 1, 16 for type 4, with "::" written out as zeros.
  // Port 8443 becomes 0x20 0xfb, as 32 * 256 + 251 = 8443.
  const std::vector<Case> cases = {
      {{"example.com", HostKind::kName, 443}, kExampleRequest},
      {{"xn--bcher-kva.example", HostKind::kName, 80},
       bytes({5, 1, 0, 3, 21}) + "xn--bcher-kva.example" + bytes({0, 80})},
      {{"192.0.2.7", HostKind::kIpv4, 80}, bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 80})},
      {{"2001:db8::1", HostKind::kIpv6, 8443},
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x20, 0xfb})},
      {{"example.com", HostKind::kName, 65535},
       bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({0xff, 0xff})},
      {{std::string(255, 'a'), HostKind::kName, 1},
       bytes({5, 1, 0, 3, 255}) + std::string(255, 'a') + bytes({0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.host);
    ScriptedStream proxy;
    // The choice and the reply arrive in one piece, so a read for the choice must not lose reply
    // bytes that came along with it.
    proxy.then_bytes(kChoseNoAuth + kSucceeded);
    auto tunnel = open(proxy, c.target);
    ASSERT_TRUE(tunnel.has_value()) << tunnel.error().text();
    EXPECT_EQ(proxy.written(), kNoAuthGreeting + c.request);
  }
}

TEST(Socks5, AuthenticatesWithUserAndPasswordWhenTheProxyAsks) {
  ScriptedStream proxy;
  proxy.then_bytes(kChosePassword).then_bytes(kAuthAccepted).then_bytes(kSucceeded);
  auto tunnel = open(proxy, {}, Credentials{"us@er", "p:ss"});
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().text();
  // The login is version 1, then each value behind its length. The lengths mark the ends, so "@"
  // and ":" need no escaping.
  EXPECT_EQ(proxy.written(),
            kPasswordGreeting + bytes({1, 5}) + "us@er" + bytes({4}) + "p:ss" + kExampleRequest);
}

TEST(Socks5, SendsNoCredentialsWhenTheProxyNeedsNone) {
  ScriptedStream proxy;
  proxy.then_bytes(kChoseNoAuth + kSucceeded);
  auto tunnel = open(proxy, {}, Credentials{"user", "password"});
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().text();
  // Both methods are offered, but the request follows the greeting directly: the password does not
  // leave the client unless the proxy picks method 2.
  EXPECT_EQ(proxy.written(), kPasswordGreeting + kExampleRequest);
}

TEST(Socks5, NamesTheCauseOfEachReplyCode) {
  struct Case {
    int code;
    std::string cause;
  };
  // The eight codes with a known meaning, then two beyond them, 0x09 being the first; those are
  // shown as two hex digits.
  const std::vector<Case> cases = {
      {0x01, "general failure"},         {0x02, "connection not allowed by ruleset"},
      {0x03, "network unreachable"},     {0x04, "host unreachable"},
      {0x05, "connection refused"},      {0x06, "ttl expired"},
      {0x07, "command not supported"},   {0x08, "address type not supported"},
      {0x09, "unknown reply code 0x09"}, {0xff, "unknown reply code 0xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    ScriptedStream proxy;
    proxy.then_bytes(kChoseNoAuth + reply_with_code(c.code));
    auto tunnel = open(proxy);
    ASSERT_FALSE(tunnel.has_value());
    EXPECT_EQ(tunnel.error().kind(), ErrorKind::kProxy);
    EXPECT_EQ(tunnel.error().text(), "socks5: connect to example.com:443 failed: " + c.cause);
  }
}

// Without the brackets the port could not be told from the last group of the address.
TEST(Socks5, NamesAnIpv6TargetInBrackets) {
  ScriptedStream proxy;
  proxy.then_bytes(kChoseNoAuth + reply_with_code(0x04));
  auto tunnel = open(proxy, {"2001:db8::1", HostKind::kIpv6, 443});
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_EQ(tunnel.error().text(), "socks5: connect to [2001:db8::1]:443 failed: host unreachable");
}

TEST(Socks5, FailsOnBadOrMissingAnswers) {
  struct Case {
    std::string name;
    std::optional<Credentials> credentials;
    std::string answer;  // then the proxy closes
    std::string text;
  };
  const Credentials credentials{"user", "password"};
  // The same kChosePassword bytes are a fault without credentials and a good choice with them,
  // because the choice is checked against what was offered. kSucceeded is ten bytes long: its
  // first seven end inside the address, its first nine between the two bytes of the port. The last
  // case has the version and the code and no more, which is enough to name the cause.
  const std::vector<Case> cases = {
      {"socks4 proxy", std::nullopt, bytes({0, 0x5a, 0, 0, 0, 0, 0, 0}),
       "socks5: proxy answered with version 0, not 5"},
      {"version 4 choice", std::nullopt, bytes({4, 0}),
       "socks5: proxy answered with version 4, not 5"},
      {"version 4 reply", std::nullopt, kChoseNoAuth + bytes({4, 0, 0, 1}),
       "socks5: proxy answered with version 4, not 5"},
      {"no acceptable method", credentials, bytes({5, 0xff}),
       "socks5: proxy accepted none of the offered authentication methods"},
      {"password chosen, not offered", std::nullopt, kChosePassword,
       "socks5: proxy chose authentication method 0x02, not offered"},
      {"gssapi chosen", credentials, bytes({5, 1}),
       "socks5: proxy chose authentication method 0x01, not offered"},
      {"credentials rejected", credentials, kChosePassword + bytes({1, 1}),
       "socks5: username/password authentication failed"},
      {"bad auth version", credentials, kChosePassword + bytes({2, 0}),
       "socks5: proxy answered authentication with version 2, not 1"},
      {"unknown address type", std::nullopt, kChoseNoAuth + bytes({5, 0, 0, 2, 0, 0}),
       "socks5: proxy replied with unknown address type 0x02"},
      {"close before choice", std::nullopt, "",
       "socks5: proxy closed the connection before choosing an authentication method"},
      {"close mid-choice", std::nullopt, bytes({5}),
       "socks5: proxy closed the connection before choosing an authentication method"},
      {"close during auth", credentials, kChosePassword + bytes({1}),
       "socks5: proxy closed the connection during username/password authentication"},
      {"close before reply", std::nullopt, kChoseNoAuth,
       "socks5: proxy closed the connection before answering CONNECT"},
      {"close mid-reply", std::nullopt, kChoseNoAuth + kSucceeded.substr(0, 7),
       "socks5: proxy closed the connection in the middle of its reply to CONNECT"},
      {"close mid-port", std::nullopt, kChoseNoAuth + kSucceeded.substr(0, 9),
       "socks5: proxy closed the connection in the middle of its reply to CONNECT"},
      // A refusal without its bound address still says why.
      {"refusal cut short", std::nullopt, kChoseNoAuth + bytes({5, 5}),
       "socks5: connect to example.com:443 failed: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream proxy;
    proxy.then_bytes(c.answer);
    auto tunnel = open(proxy, {}, c.credentials);
    ASSERT_FALSE(tunnel.has_value());
    EXPECT_EQ(tunnel.error().kind(), ErrorKind::kProxy);
    EXPECT_EQ(tunnel.error().text(), c.text);
  }
}

// The reply's bound address has a length of its own type; the bytes after it belong to the
// tunnel, and must neither be eaten nor be left in front of it.
TEST(Socks5, ConsumesTheBoundAddressOfEachType) {
  struct Case {
    std::string name;
    std::string reply;
  };
  // The replies are 10, 22, 16, 7, 262 and 10 bytes long. A name's size depends on its length
  // byte, which may be 0: the port then follows at once.
  const std::vector<Case> cases = {
      {"ipv4", kSucceeded},
      {"ipv6", bytes({5, 0, 0, 4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
      {"name", bytes({5, 0, 0, 3, 9}) + "proxy.lan" + bytes({0x04, 0x38})},
      {"empty name", bytes({5, 0, 0, 3, 0, 0x04, 0x38})},
      {"longest name", bytes({5, 0, 0, 3, 255}) + std::string(255, 'n') + bytes({0, 1})},
      // RSV should be 0; a proxy that sets it still connected.
      {"reserved byte set", bytes({5, 0, 1, 1, 127, 0, 0, 1, 0, 1})},
  };
  const std::string tunnel_bytes = bytes({0x16, 3, 1, 5, 0, 0}) + "hello";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In one piece, the tunnel's first bytes may be read along with the reply and must be kept for
    // the reader. Byte by byte, each field of the reply is split, and the set-up has to go on
    // reading until it is whole.
    for (bool one_piece : {true, false}) {
      ScriptedStream proxy;
      if (one_piece) {
        proxy.then_bytes(kChoseNoAuth + c.reply + tunnel_bytes);
      } else {
        // The joined string is a temporary; the range-for keeps it alive for the length of the
        // loop.
        for (char byte : kChoseNoAuth + c.reply + tunnel_bytes) {
          proxy.then_bytes(std::string(1, byte));
        }
      }
      auto tunnel = open(proxy);
      ASSERT_TRUE(tunnel.has_value()) << tunnel.error().text();
      std::string rest;
      std::array<char, 64> buffer;
      // A bound against a stream that never ends. Eleven bytes, even one at a time, need far fewer
      // than 100 reads.
      for (int reads = 0; reads < 100; ++reads) {
        auto count = (*tunnel)->read_some(buffer, Deadline::never());
        ASSERT_TRUE(count.has_value());
        if (*count == 0) {
          break;
        }
        rest.append(buffer.data(), *count);
      }
      EXPECT_EQ(rest, tunnel_bytes);
    }
  }
}

TEST(Socks5, RefusesTargetsThatDoNotFitBeforeSending) {
  struct Case {
    std::string name;
    Target target;
    std::optional<Credentials> credentials;
    std::string text;
  };
  // 256 is the first length that does not fit in one byte; cut to eight bits it would be sent as
  // 0. The kind decides how the host is read, so a malformed address is an error and is not sent
  // as a name instead.
  const std::vector<Case> cases = {
      {"name too long",
       {std::string(256, 'a'), HostKind::kName, 443},
       std::nullopt,
       "is not 1 to 255 bytes long"},
      {"empty name", {"", HostKind::kName, 443}, std::nullopt, "is not 1 to 255 bytes long"},
      {"bad ipv4",
       {"192.0.2", HostKind::kIpv4, 443},
       std::nullopt,
       "socks5: invalid IPv4 address \"192.0.2\""},
      {"bad ipv6",
       {"2001:db8::g", HostKind::kIpv6, 443},
       std::nullopt,
       "socks5: invalid IPv6 address \"2001:db8::g\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream proxy;
    proxy.then_bytes(kChosePassword + kAuthAccepted + kSucceeded);
    auto tunnel = open(proxy, c.target, c.credentials);
    ASSERT_FALSE(tunnel.has_value());
    EXPECT_EQ(tunnel.error().kind(), ErrorKind::kProxy);
    EXPECT_NE(tunnel.error().text().find(c.text), std::string::npos) << tunnel.error().text();
    // Nothing written, not even the greeting: the target is checked before the exchange starts.
    EXPECT_EQ(proxy.written(), "");
  }
}

// A value that cannot form a login (RFC 1929: 1 to 255 bytes each) offers no authentication
// alone: a proxy that needs none connects, one that insists on a login fails, saying why.
TEST(Socks5, OffersOnlyNoAuthenticationWhenTheValueCannotFormALogin) {
  struct Case {
    Credentials credentials;
    std::string lack;
  };
  // Each value is tried on both sides of the allowed range, at 0 and at 256 bytes.
  const std::vector<Case> cases = {
      {{"", "password"}, "the user name in the proxy address is empty"},
      {{std::string(256, 'u'), "password"},
       "the user name in the proxy address is longer than 255 bytes"},
      {{"user", ""}, "the password in the proxy address is empty"},
      {{"user", std::string(256, 'p')},
       "the password in the proxy address is longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lack);
    ScriptedStream easy_proxy;
    easy_proxy.then_bytes(kChoseNoAuth + kSucceeded);
    auto tunnel = open(easy_proxy, {}, c.credentials);
    ASSERT_TRUE(tunnel.has_value()) << tunnel.error().text();
    // The greeting offers one method although credentials were given, and the connection still
    // succeeds.
    EXPECT_EQ(easy_proxy.written(), kNoAuthGreeting + kExampleRequest);

    // A proxy can insist in two ways: by accepting none of the methods, or by choosing the
    // password method although it was not offered. Both must give the same message, naming what is
    // wrong with the credentials, unlike the test above in which none were given.
    for (const std::string& insisting : {bytes({5, 0xff}), kChosePassword}) {
      ScriptedStream strict_proxy;
      // The script goes on as if the login had worked, so it is the client that stops, having sent
      // no more than its greeting.
      strict_proxy.then_bytes(insisting + kAuthAccepted + kSucceeded);
      auto refused = open(strict_proxy, {}, c.credentials);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), ErrorKind::kProxy);
      EXPECT_EQ(refused.error().text(),
                "socks5: proxy requires a username/password login, and " + c.lack);
      EXPECT_EQ(strict_proxy.written(), kNoAuthGreeting);
    }
  }
}

TEST(Socks5, AcceptsTheLongestUserAndPassword) {
  ScriptedStream proxy;
  proxy.then_bytes(kChosePassword + kAuthAccepted + kSucceeded);
  auto tunnel = open(proxy, {}, Credentials{std::string(255, 'u'), std::string(255, 'p')});
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().text();
  // 255 still fits in the one-byte lengths, which makes a login message of 1 + 1 + 255 + 1 + 255 =
  // 513 bytes.
  EXPECT_EQ(proxy.written(), kPasswordGreeting + bytes({1, 255}) + std::string(255, 'u') +
                                 bytes({255}) + std::string(255, 'p') + kExampleRequest);
}

// The set-up limit covers the whole exchange, not each read: a proxy that sends its reply a byte
// now and then is stopped at the limit.
TEST(Socks5, AProxyThatTricklesItsReplyIsStoppedAtTheDeadline) {
  // No authentication chosen, then a success reply naming a 255-byte host, a byte at a time.
  const httpc::testing::TricklingServer proxy(bytes({5, 0}) + bytes({5, 0, 0, 3, 255}),
                                              std::string(257, 'a'), std::chrono::milliseconds(50));
  // The 257 trickled bytes are the 255 of the name and 2 of the port; at 50 ms each they last
  // nearly 13 s. The limit below is 500 ms, and one applied to each read would be met by every
  // byte, so the set-up would end in success.
  auto tcp = httpc::dial("127.0.0.1", proxy.port(), Deadline::after(std::chrono::seconds(60)));
  ASSERT_TRUE(tcp) << tcp.error().text();
  auto tunnel = httpc::open_socks5(std::move(*tcp), "example.com", HostKind::kName, 443,
                                   std::nullopt, Deadline::after(std::chrono::milliseconds(500)));
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_EQ(tunnel.error().kind(), ErrorKind::kTimeout) << tunnel.error().text();
  // Fewer than 257 bytes sent means that open_socks5 gave up while the proxy was still sending.
  // The bound is loose so that a slow machine does not fail the test.
  EXPECT_LT(proxy.trickled(), 257u) << "the trickle ran out before the set-up gave up";
}

TEST(Socks5, KeepsTheKindOfProxyStreamErrors) {
  ScriptedStream reset_proxy;
  // The choice is read without trouble; the error comes while the reply is awaited. It keeps its
  // kind and gains just the "socks5: " prefix.
  reset_proxy.then_bytes(kChoseNoAuth)
      .then_error(Error(ErrorKind::kConnectionReset, "connection reset by peer"));
  auto read_failed = open(reset_proxy);
  ASSERT_FALSE(read_failed.has_value());
  EXPECT_EQ(read_failed.error().kind(), ErrorKind::kConnectionReset);
  EXPECT_EQ(read_failed.error().text(), "socks5: connection reset by peer");

  ScriptedStream refusing_writes;
  // Writes count from 0, so the greeting passes and the request after it fails. This relies on the
  // greeting going out in a single write.
  refusing_writes.then_bytes(kChoseNoAuth)
      .fail_writes_from(1, Error(ErrorKind::kIo, "broken pipe"));
  auto write_failed = open(refusing_writes);
  ASSERT_FALSE(write_failed.has_value());
  EXPECT_EQ(write_failed.error().kind(), ErrorKind::kIo);
  EXPECT_EQ(write_failed.error().text(), "socks5: broken pipe");
}

TEST(Socks5, AnExpiredDeadlineFailsBeforeSending) {
  ScriptedStream proxy;
  proxy.then_bytes(kChoseNoAuth + kSucceeded);
  // The limit lies a second in the past and a full success is queued, so the deadline alone can
  // cause the failure.
  auto tunnel =
      open(proxy, {}, std::nullopt, Deadline::at(httpc::Clock::now() - std::chrono::seconds(1)));
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_EQ(tunnel.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(proxy.written(), "");
}

// Every prefix of a reply shorter than the reply asks for more bytes, never for more than the
// reply holds; the whole reply, with or without bytes after it, is found with its exact size.
TEST(Socks5ReplyScan, AsksForExactlyTheBytesOfTheReply) {
  const std::vector<std::string> replies = {
      kSucceeded,
      reply_with_code(5),
      bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
      bytes({5, 0, 0, 3, 3}) + "lan" + bytes({0, 80}),
      bytes({5, 0, 0, 3, 255}) + std::string(255, 'n') + bytes({0, 1}),
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply.size());
    // For a name the full size is unknown until the fifth byte, its length, is there, so an early
    // `total` may be less than the whole reply. It must still exceed what is there, or a reader
    // would make no progress, and must not pass the end, or the reader would wait for tunnel
    // bytes. With "lan" the end is at 5 + 3 + 2 = 10.
    for (std::size_t length = 0; length < reply.size(); ++length) {
      const auto scan = httpc::scan_socks5_reply(std::string_view(reply).substr(0, length));
      ASSERT_TRUE(scan.has_value()) << scan.error().text();
      const auto* needs = std::get_if<httpc::Socks5ReplyNeedsBytes>(&*scan);
      ASSERT_NE(needs, nullptr) << "complete after " << length << " bytes";
      EXPECT_GT(needs->total, length);
      EXPECT_LE(needs->total, reply.size());
    }
    // Bytes after the reply must change nothing: `size` tells the caller where the tunnel's data
    // begins.
    for (const std::string& input : {reply, reply + "more"}) {
      const auto scan = httpc::scan_socks5_reply(input);
      ASSERT_TRUE(scan.has_value());
      const auto* complete = std::get_if<httpc::Socks5Reply>(&*scan);
      ASSERT_NE(complete, nullptr);
      EXPECT_EQ(complete->size, reply.size());
      EXPECT_EQ(complete->code, static_cast<std::uint8_t>(reply[1]));
      // The longest reply, 4 + 1 + 255 + 2 = 262 bytes, is among those tested, so a buffer of this
      // size can hold any valid one.
      EXPECT_LE(complete->size, httpc::kMaxSocks5ReplyBytes);
    }
  }
}

}  // namespace
