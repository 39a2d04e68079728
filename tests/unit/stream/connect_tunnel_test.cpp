/*
 * Checks open_connect_tunnel from the proxy's side: the bytes of the CONNECT request, the answers
 * that open a tunnel, and the kind and text of the error when one does not. Most tests queue the
 * proxy's answer on a ScriptedStream, call the local open() helper, then look at what was written,
 * at the error or at the bytes read from the returned stream. The answer has to be queued before
 * open(), since that call runs the whole exchange. One test dials a loopback server instead,
 * because it needs real time to pass between bytes.
 */
#include "httpc/stream/connect_tunnel.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpc/stream/dial.h"

#include "tests/support/borrowed_stream.h"
#include "tests/support/scripted_stream.h"
#include "tests/support/split_feeder.h"
#include "tests/unit/stream/tls_test_pki.h"

namespace {

using httpc::Credentials;
using httpc::Deadline;
using httpc::Error;
using httpc::ErrorKind;
using httpc::Stream;
using httpc::testing::BorrowedStream;
using httpc::testing::ScriptedStream;

// The tunnel takes ownership of the BorrowedStream wrapper alone, so the test can still ask
// `proxy` what was written. `proxy` must outlive the returned stream.
httpc::Result<std::unique_ptr<Stream>> open(ScriptedStream& proxy,
                                            std::string_view target = "example.com:443",
                                            const std::optional<Credentials>& credentials = {},
                                            Deadline deadline = Deadline::never()) {
  return httpc::open_connect_tunnel(std::make_unique<BorrowedStream>(proxy), target, credentials,
                                    deadline);
}

// Everything the tunnel yields until its end, in reads of `read_size` bytes; bounded, as the
// scripted stream ends.
std::string drain(Stream& tunnel, std::size_t read_size) {
  std::string out;
  std::vector<char> buffer(read_size);
  for (int reads = 0; reads < 10'000; ++reads) {
    auto count = tunnel.read_some(buffer, Deadline::never());
    // An error ends the loop just as the end of the stream does, so a failed read shows up in the
    // caller as missing bytes.
    if (!count || *count == 0) {
      break;
    }
    out.append(buffer.data(), *count);
  }
  return out;
}

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

TEST(ConnectTunnel, SendsTheConnectRequest) {
  struct Case {
    std::string target;
    std::optional<Credentials> credentials;
    std::string expected;
  };
  // The target appears twice in each request, in the request line and in Host. The second case has
  // "@" in the user and ":" in the password: both go in unescaped, as "us@er:p:ss", before the
  // Base64 step.
  const std::vector<Case> cases = {
      {"example.com:443", std::nullopt,
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
       "User-Agent: pagefetch/1.1\r\n\r\n"},
      {"[2001:db8::1]:8443", Credentials{"us@er", "p:ss"},
       "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n"
       "User-Agent: pagefetch/1.1\r\nProxy-Authorization: Basic dXNAZXI6cDpzcw==\r\n\r\n"},
      // A user without a password still sends the colon.
      {"127.0.0.1:443", Credentials{"user", ""},
       "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n"
       "User-Agent: pagefetch/1.1\r\nProxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ScriptedStream proxy;
    proxy.then_bytes(std::string(kEstablished));
    ASSERT_TRUE(open(proxy, c.target, c.credentials).has_value());
    EXPECT_EQ(proxy.written(), c.expected);
  }
}

// The proxy's answer and the first tunnel bytes, cut at every byte: the tunnel must yield exactly
// the bytes after the answer, however the reads fell.
TEST(ConnectTunnel, DeliversTheBytesAfterAnySuccessfulAnswer) {
  // Each answer is a whole success: without a reason phrase, with framing fields, after an interim
  // answer, or with bare LF line ends. If Content-Length: 10 were honoured, ten of the sixteen
  // tunnel bytes would be taken for a body.
  const std::vector<std::string> answers = {
      std::string(kEstablished),
      "HTTP/1.0 200\r\n\r\n",
      // The framing fields of a 2xx answer to CONNECT mean nothing.
      "HTTP/1.1 204 Tunnel Ready\r\nProxy-Agent: test\r\nContent-Length: 10\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 299 Fine\r\n\r\n",
      "HTTP/1.1 200 OK\nVia: 1.1 proxy\n\n",
  };
  // The space after \x01 also ends the hex escape; a "c" right behind it would be read as another
  // hex digit.
  const std::string tunnel_bytes = "\x16\x03\x01 client hello";
  for (const std::string& answer : answers) {
    for (const auto& pieces : httpc::testing::every_split(answer + tunnel_bytes)) {
      SCOPED_TRACE(answer + " cut after " + std::to_string(pieces[0].size()));
      ScriptedStream proxy;
      for (const std::string& piece : pieces) {
        proxy.then_bytes(piece);
      }
      auto tunnel = open(proxy);
      ASSERT_TRUE(tunnel.has_value()) << tunnel.error().text();
      // Reads of 3 bytes are smaller than what may have arrived together with the answer, so such
      // leftovers have to be handed out over several reads without loss.
      EXPECT_EQ(drain(**tunnel, 3), tunnel_bytes);
    }
  }
}

TEST(ConnectTunnel, WritesGoToTheProxyStream) {
  ScriptedStream proxy;
  // "early" arrives with the answer and stays unread, so the write below happens while tunnel
  // bytes are still waiting.
  proxy.then_bytes(std::string(kEstablished) + "early");
  auto tunnel = open(proxy);
  ASSERT_TRUE(tunnel.has_value());
  // written() keeps growing from the CONNECT request on, so the request's size marks where the
  // tunnel's own writes begin.
  const std::size_t request_size = proxy.written().size();
  ASSERT_TRUE((*tunnel)->write_all("through", Deadline::never()).has_value());
  EXPECT_EQ(proxy.written().substr(request_size), "through");
}

TEST(ConnectTunnel, ANonSuccessAnswerNamesTheStatusLine) {
  struct Case {
    std::string answer;
    std::string text;
  };
  // The text is the status line without its version, and without a trailing space when there is no
  // reason. In the escape case the literal is broken after \x9b because a hex escape takes all hex
  // digits that follow, "31" included. The last case sends a real backslash, which comes out
  // doubled, so it cannot be mistaken for an escaped ESC byte.
  const std::vector<Case> cases = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
       "Content-Length: 5\r\n\r\n",
       "proxy refused CONNECT: 407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "proxy refused CONNECT: 403 Forbidden"},
      {"HTTP/1.0 502 Bad Gateway\r\n\r\n", "proxy refused CONNECT: 502 Bad Gateway"},
      {"HTTP/1.1 500\r\n\r\n", "proxy refused CONNECT: 500"},
      {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\n\r\n",
       "proxy refused CONNECT: 302 Found"},
      // A protocol switch is no interim answer.
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "proxy refused CONNECT: 101 Switching Protocols"},
      {"HTTP/1.1 600 Odd\r\n\r\n", "proxy refused CONNECT: 600 Odd"},
      // The reason phrase is the proxy's: terminal controls in it (a title, a screen clear, DEL,
      // a C1 CSI, a right-to-left override) and a backslash arrive escaped.
      {"HTTP/1.1 403 Forbidden \x1b]0;owned\x07\x1b[2J\x7f\xc2\x9b"
       "31m\xe2\x80\xae\r\n\r\n",
       R"(proxy refused CONNECT: 403 Forbidden \x1b]0;owned\a\x1b[2J\x7f\u009b31m\u202e)"},
      {"HTTP/1.1 403 a\\x1b \"b\"\r\n\r\n", R"(proxy refused CONNECT: 403 a\\x1b "b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedStream proxy;
    // The body is never read: a read past the head would meet this error instead.
    proxy.then_bytes(c.answer).then_error(Error(ErrorKind::kConnectionReset, "reset"));
    auto tunnel = open(proxy);
    ASSERT_FALSE(tunnel.has_value());
    EXPECT_EQ(tunnel.error().kind(), ErrorKind::kProxy);
    EXPECT_EQ(tunnel.error().text(), c.text);
  }
}

TEST(ConnectTunnel, ALongReasonIsCutShort) {
  ScriptedStream proxy;
  // Uncut, the error text would be 1027 characters long: 27 up to the reason, then the 1000 of the
  // reason.
  proxy.then_bytes("HTTP/1.1 403 " + std::string(1000, 'x') + "\r\n\r\n");
  auto tunnel = open(proxy);
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_LT(tunnel.error().text().size(), 200u);
  EXPECT_TRUE(tunnel.error().text().starts_with("proxy refused CONNECT: 403 xxx"));
}

TEST(ConnectTunnel, BadOrMissingAnswersFail) {
  const std::string filler_line = "X-Filler: " + std::string(90, 'a') + "\r\n";
  std::string endless_fields = "HTTP/1.1 200 OK\r\n";
  std::string endless_interims;
  // Stops at the first size past the cap. With the 65536 named in the expected text, that is 17
  // bytes of status line and 643 lines of 102 bytes, 65603 in all.
  while (endless_fields.size() <= httpc::kMaxConnectAnswerBytes) {
    endless_fields += filler_line;
  }
  // Each interim answer is complete and just 25 bytes long, so the cap must count across answers;
  // a count restarted for each head would never reach it.
  while (endless_interims.size() <= httpc::kMaxConnectAnswerBytes) {
    endless_interims += "HTTP/1.1 100 Continue\r\n\r\n";
  }
  struct Case {
    std::string name;
    std::vector<std::string> answer;  // then the proxy closes
    std::string text;                 // a part of the error text
  };
  // The "not http" scripts hold no blank line either, yet are reported as invalid, while "close
  // mid-head", whose status line is good, is reported as cut short.
  const std::vector<Case> cases = {
      {"close before answer", {}, "proxy closed the connection before answering CONNECT"},
      {"close mid-head",
       {"HTTP/1.1 200 OK\r\nVia: x"},
       "proxy closed the connection in the middle of its answer to CONNECT"},
      {"not http", {"SSH-2.0-OpenSSH_9.2\r\n"}, "invalid answer to CONNECT from the proxy"},
      {"not http, then close", {"\x05\x00"}, "invalid answer to CONNECT from the proxy"},
      {"bad field", {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n"}, "invalid answer to CONNECT"},
      // The head's own cap must fire, not the close after the script.
      {"endless fields", {endless_fields}, "longer than 65536 bytes"},
      {"endless interim answers", {endless_interims}, "longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream proxy;
    for (const std::string& piece : c.answer) {
      proxy.then_bytes(piece);
    }
    auto tunnel = open(proxy);
    ASSERT_FALSE(tunnel.has_value());
    EXPECT_EQ(tunnel.error().kind(), ErrorKind::kProxy);
    EXPECT_NE(tunnel.error().text().find(c.text), std::string::npos) << tunnel.error().text();
    // The check hangs on the case name: an endless case renamed without this prefix would silently
    // lose it.
    if (c.name.starts_with("endless")) {
      EXPECT_EQ(tunnel.error().text().find("closed"), std::string::npos) << tunnel.error().text();
    }
  }
}

TEST(ConnectTunnel, KeepsTheKindOfProxyStreamErrors) {
  ScriptedStream reset_proxy;
  // The status line breaks off inside the code, so open() has to read again and meets the error
  // there. The error keeps its kind and gains a prefix naming the step.
  reset_proxy.then_bytes("HTTP/1.1 2")
      .then_error(Error(ErrorKind::kConnectionReset, "connection reset by peer"));
  auto read_failed = open(reset_proxy);
  ASSERT_FALSE(read_failed.has_value());
  EXPECT_EQ(read_failed.error().kind(), ErrorKind::kConnectionReset);
  EXPECT_EQ(read_failed.error().text(),
            "reading the proxy's answer to CONNECT: connection reset by peer");

  ScriptedStream refusing_writes;
  // Counting from 0, this fails the very first write; no answer is queued because none is waited
  // for.
  refusing_writes.fail_writes_from(0, Error(ErrorKind::kIo, "broken pipe"));
  auto write_failed = open(refusing_writes);
  ASSERT_FALSE(write_failed.has_value());
  EXPECT_EQ(write_failed.error().kind(), ErrorKind::kIo);
  EXPECT_EQ(write_failed.error().text(), "sending CONNECT to the proxy: broken pipe");
}

TEST(ConnectTunnel, AnExpiredDeadlineFailsBeforeSending) {
  ScriptedStream proxy;
  proxy.then_bytes(std::string(kEstablished));
  // The limit passed a second ago, while a good answer is ready, so nothing but the deadline can
  // make this fail.
  auto tunnel = open(proxy, "example.com:443", std::nullopt,
                     Deadline::at(httpc::Clock::now() - std::chrono::seconds(1)));
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_EQ(tunnel.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(proxy.written(), "");
}

// The set-up limit covers the whole answer, not each read: a proxy that sends a byte now and
// then, never ending its answer, is stopped at the limit.
TEST(ConnectTunnel, AProxyThatTricklesItsAnswerIsStoppedAtTheDeadline) {
  // 1200 bytes at 50 ms each last 60 s, against a set-up limit of 500 ms, or about ten bytes. A
  // limit applied to each read would start afresh with each byte and not fire while the trickle
  // lasts.
  const httpc::testing::TricklingServer proxy(
      "HTTP/1.1 200 Connection established\r\nX-Pad: ", std::string(1200, 'a'),
      std::chrono::milliseconds(50));
  // Dialling has a generous limit of its own, so a slow connect does not use up the 500 ms under
  // test.
  auto tcp = httpc::dial("127.0.0.1", proxy.port(), Deadline::after(std::chrono::seconds(60)));
  ASSERT_TRUE(tcp) << tcp.error().text();
  auto tunnel = httpc::open_connect_tunnel(std::move(*tcp), "example.com:443", std::nullopt,
                                           Deadline::after(std::chrono::milliseconds(500)));
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_EQ(tunnel.error().kind(), ErrorKind::kTimeout) << tunnel.error().text();
  EXPECT_LT(proxy.trickled(), 1200u) << "the trickle ran out before the set-up gave up";
}

TEST(ConnectTunnel, RefusesATargetThatWouldBreakTheRequestLine) {
  // An empty target leaves the request line without one, a space splits it into too many parts,
  // and a line end would start a new header field. The good answer queued below shows that the
  // refusal comes from the target, and the empty written() that it comes before sending.
  for (std::string_view target : {"", "exa mple.com:443", "example.com:443\r\nX-Evil: 1"}) {
    SCOPED_TRACE(target);
    ScriptedStream proxy;
    proxy.then_bytes(std::string(kEstablished));
    auto tunnel = open(proxy, target);
    ASSERT_FALSE(tunnel.has_value());
    EXPECT_EQ(tunnel.error().kind(), ErrorKind::kProxy);
    EXPECT_EQ(proxy.written(), "");
  }
}

}  // namespace
