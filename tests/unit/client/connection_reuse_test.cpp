#include "httpc/client/connection_reuse.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "httpc/codec/http1_codec.h"
#include "tests/support/borrowed_stream.h"
#include "tests/support/scripted_stream.h"

namespace httpc {
namespace {

using testing::BorrowedStream;
using testing::ScriptedStream;

const ConnectionKey kOrigin{"https", "example.com", 443, ""};
const ConnectionKey kOtherOrigin{"https", "other.example", 443, ""};

Request request_for(std::string target) {
  return Request{"https", "example.com", std::move(target), {}};
}

std::string redirect_head(std::string_view fields) {
  return "HTTP/1.1 302 Found\r\nLocation: /next\r\n" + std::string(fields) + "\r\n";
}

const std::string kPage = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage";

// Hands out connections over scripted streams that the test keeps, counting the dials.
struct Dialer {
  std::deque<ScriptedStream> streams;
  std::size_t dials = 0;

  ScriptedStream& add() { return streams.emplace_back(); }

  ConnectionReuse::Dial dial() {
    return [this]() -> Result<std::unique_ptr<Codec>> {
      if (dials == streams.size()) {
        return fail(ErrorKind::kIo, "no more scripted connections");
      }
      return std::make_unique<Http1Codec>(std::make_unique<BorrowedStream>(streams[dials++]));
    };
  }
};

// Sends the first request of a chain; its response is a redirect to be handed back.
ConnectionReuse::Exchange first_exchange(ConnectionReuse& reuse, Dialer& dialer) {
  auto exchange = reuse.send(kOrigin, request_for("/"), dialer.dial());
  if (!exchange) {
    ADD_FAILURE() << exchange.error().text();
    return {};
  }
  EXPECT_EQ(exchange->head.status, 302);
  return std::move(*exchange);
}

// The second request of the chain, for `key`, which must give the page.
void expect_page(ConnectionReuse& reuse, Dialer& dialer, const ConnectionKey& key = kOrigin) {
  auto exchange = reuse.send(key, request_for("/next"), dialer.dial());
  ASSERT_TRUE(exchange.has_value()) << exchange.error().text();
  EXPECT_EQ(exchange->head.status, 200);
}

std::size_t requests_written(const ScriptedStream& stream) {
  std::size_t count = 0;
  for (std::size_t at = stream.written().find("GET "); at != std::string::npos;
       at = stream.written().find("GET ", at + 1)) {
    ++count;
  }
  return count;
}

TEST(ConnectionReuse, ACleanConnectionCarriesTheNextRequest) {
  const std::string redirects[] = {
      redirect_head("Content-Length: 5\r\n") + "moved",
      redirect_head("Transfer-Encoding: chunked\r\n") + "5\r\nmoved\r\n0\r\n\r\n",
      redirect_head("Content-Length: 0\r\n"),
  };
  for (const std::string& redirect_response : redirects) {
    SCOPED_TRACE(redirect_response);
    Dialer dialer;
    dialer.add().then_bytes(redirect_response).then_silence_until_written().then_bytes(kPage);
    ConnectionReuse reuse;
    auto redirect = first_exchange(reuse, dialer);
    reuse.set_aside(std::move(redirect.codec), kOrigin);
    expect_page(reuse, dialer);
    EXPECT_EQ(dialer.dials, 1u);
    EXPECT_EQ(requests_written(dialer.streams[0]), 2u);
  }
}

// A connection that cannot carry the next request is closed before its body is read: a body
// that never comes must not hold the chain up.
TEST(ConnectionReuse, ClosesWithoutReadingTheBodyWhenTheNextRequestCannotUseIt) {
  struct Case {
    const char* name;
    std::string head;
    ConnectionKey next;
  };
  const Case cases[] = {
      {"another origin", redirect_head("Content-Length: 100\r\n"), kOtherOrigin},
      {"same host, another port",
       redirect_head("Content-Length: 100\r\n"),
       {"https", "example.com", 8443, ""}},
      {"through a proxy",
       redirect_head("Content-Length: 100\r\n"),
       {"https", "example.com", 443, "http://proxy.example:3128"}},
      {"Connection: close", redirect_head("Content-Length: 100\r\nConnection: close\r\n"), kOrigin},
      {"Connection: close among others",
       redirect_head("Transfer-Encoding: chunked\r\nConnection: x, CLOSE\r\n"), kOrigin},
      {"ended by the close", redirect_head(""), kOrigin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialer dialer;
    dialer.add().then_bytes(c.head).then_silence_until_written();
    dialer.add().then_bytes(kPage);
    ConnectionReuse reuse;
    auto redirect = first_exchange(reuse, dialer);
    const std::size_t reads = dialer.streams[0].read_calls();
    reuse.set_aside(std::move(redirect.codec), kOrigin);
    expect_page(reuse, dialer, c.next);
    EXPECT_EQ(dialer.streams[0].read_calls(), reads) << "the body was read";
    EXPECT_EQ(dialer.dials, 2u);
  }
}

// A body that does not end by the bound (or within the budget) costs the connection, never a
// wait without end.
TEST(ConnectionReuse, AStalledOrLongBodyClosesTheConnectionWithinTheBound) {
  struct Case {
    const char* name;
    std::string response;
  };
  const Case cases[] = {
      {"length announced, no byte", redirect_head("Content-Length: 100\r\n")},
      {"length announced, some bytes", redirect_head("Content-Length: 100\r\n") + "moved"},
      {"chunked, no chunk", redirect_head("Transfer-Encoding: chunked\r\n")},
      {"chunked, cut in a chunk", redirect_head("Transfer-Encoding: chunked\r\n") + "10\r\nmov"},
      {"chunked, no last chunk", redirect_head("Transfer-Encoding: chunked\r\n") + "2\r\nmo\r\n"},
      {"a terabyte announced, 64 KiB sent",
       redirect_head("Content-Length: 1000000000000\r\n") + std::string(64 * 1024, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialer dialer;
    ScriptedStream& kept = dialer.add();
    kept.then_bytes(c.response).then_silence_until_written();
    dialer.add().then_bytes(kPage);
    ConnectionReuse reuse;
    auto redirect = first_exchange(reuse, dialer);
    reuse.set_aside(std::move(redirect.codec), kOrigin);
    expect_page(reuse, dialer);
    // Whenever during the call the wait began, it ends no later than the bound after the call.
    const Clock::time_point returned = Clock::now();
    EXPECT_EQ(dialer.dials, 2u);
    EXPECT_EQ(requests_written(kept), 1u);
    ASSERT_TRUE(kept.silent_read_deadline().has_value()) << "the silence was not waited on";
    EXPECT_LE(kept.silent_read_deadline()->when(), returned + kRedirectBodyWait);
  }
}

TEST(ConnectionReuse, ABodyPastTheBudgetIsNotReadToItsEnd) {
  Dialer dialer;
  ScriptedStream& kept = dialer.add();
  const std::size_t length = kMaxDiscardedRedirectBody + 1;
  kept.then_bytes(redirect_head("Content-Length: " + std::to_string(length) + "\r\n"))
      .then_bytes(std::string(length, 'x'))
      .then_silence_until_written();
  dialer.add().then_bytes(kPage);
  ConnectionReuse reuse;
  auto redirect = first_exchange(reuse, dialer);
  reuse.set_aside(std::move(redirect.codec), kOrigin);
  expect_page(reuse, dialer);
  EXPECT_EQ(dialer.dials, 2u);
  EXPECT_FALSE(kept.silent_read_deadline().has_value());
}

// Bytes the server sends beyond the response, in the same read or later, are never taken for
// the next response: the next request goes on a new connection.
TEST(ConnectionReuse, BytesBeyondTheResponseRuleTheConnectionOut) {
  const std::string injected = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nINJECTED!!!";
  struct Case {
    const char* name;
    std::deque<ScriptedStream::Step> script;
  };
  const Case cases[] = {
      {"in the same read", {redirect_head("Content-Length: 0\r\n") + injected}},
      {"in the same read, after a body", {redirect_head("Content-Length: 2\r\n") + "ab" + "junk"}},
      {"in a later read", {redirect_head("Content-Length: 0\r\n"), injected}},
      {"after a chunked body",
       {redirect_head("Transfer-Encoding: chunked\r\n") + "0\r\n\r\n", "x"}},
      {"a close", {redirect_head("Content-Length: 0\r\n"), ScriptedStream::EndOfStream{}}},
      {"a reset",
       {redirect_head("Content-Length: 0\r\n"),
        Error(ErrorKind::kConnectionReset, "connection reset by peer")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialer dialer;
    dialer.add() = ScriptedStream(c.script);
    dialer.add().then_bytes(kPage);
    ConnectionReuse reuse;
    auto redirect = first_exchange(reuse, dialer);
    reuse.set_aside(std::move(redirect.codec), kOrigin);
    expect_page(reuse, dialer);
    EXPECT_EQ(dialer.dials, 2u);
    EXPECT_EQ(requests_written(dialer.streams[0]), 1u);
  }
}

// A kept connection that the server closes as the next request goes out: the request goes once
// more, on a new connection. A failure after anything of the response can have arrived (a byte
// of it, or input held below the codec, such as a TLS record cut short), or on a new
// connection, is the request's failure.
TEST(ConnectionReuse, ResendsOnceWhenAKeptConnectionEndsBeforeTheResponse) {
  using Steps = std::deque<ScriptedStream::Step>;
  const Error reset(ErrorKind::kConnectionReset, "connection reset by peer");
  const Error cut_record(ErrorKind::kUnexpectedEof,
                         "unexpected EOF: connection closed inside a TLS record");
  struct Case {
    const char* name;
    Steps kept_ending;
    Steps fresh;
    bool resent;
    const char* error;         // of the whole send, or null for the page
    bool write_reset = false;  // the request's write fails on a reset, its ending still unread
  };
  const Case cases[] = {
      {"close, then the page", {ScriptedStream::EndOfStream{}}, {kPage}, true, nullptr},
      {"reset, then the page", {reset}, {kPage}, true, nullptr},
      {"close, and the new connection closes too",
       {ScriptedStream::EndOfStream{}},
       {ScriptedStream::EndOfStream{}},
       true,
       "unexpected EOF: connection closed before the response headers"},
      {"a response begun, then the close",
       {std::string("HTTP/1.1 2"), ScriptedStream::EndOfStream{}},
       {kPage},
       false,
       "unexpected EOF in response headers"},
      {"a record cut short by the close",
       {ScriptedStream::HeldBack{}, cut_record},
       {kPage},
       false,
       "unexpected EOF: connection closed inside a TLS record"},
      {"a record cut short by a reset",
       {ScriptedStream::HeldBack{}, reset},
       {kPage},
       false,
       "connection reset by peer"},
      {"a write refused by a reset", {reset}, {kPage}, true, nullptr, true},
      {"a write refused by a reset, the answer unread before it",
       {std::string("HTTP/1.1 414 URI Too Long\r\n\r\n"), reset},
       {kPage},
       false,
       "connection reset by peer",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialer dialer;
    Steps kept_script = {redirect_head("Content-Length: 0\r\n"),
                         ScriptedStream::SilenceUntilWritten{}};
    kept_script.insert(kept_script.end(), c.kept_ending.begin(), c.kept_ending.end());
    ScriptedStream& kept = dialer.add() = ScriptedStream(kept_script);
    if (c.write_reset) {
      kept.fail_writes_from(1, reset);
    }
    dialer.add() = ScriptedStream(c.fresh);
    dialer.add().then_bytes(kPage);  // never dialed: at most one resend
    ConnectionReuse reuse;
    auto redirect = first_exchange(reuse, dialer);
    reuse.set_aside(std::move(redirect.codec), kOrigin);
    auto exchange = reuse.send(kOrigin, request_for("/next"), dialer.dial());
    EXPECT_EQ(requests_written(kept), c.write_reset ? 1u : 2u);
    EXPECT_EQ(dialer.dials, c.resent ? 2u : 1u);
    if (c.error == nullptr) {
      ASSERT_TRUE(exchange.has_value()) << exchange.error().text();
      EXPECT_EQ(exchange->head.status, 200);
    } else {
      ASSERT_FALSE(exchange.has_value());
      EXPECT_EQ(exchange.error().text(), c.error);
    }
  }
}

TEST(ConnectionReuse, ANewConnectionThatEndsBeforeTheResponseIsNotResent) {
  Dialer dialer;
  dialer.add().then_end();
  dialer.add().then_bytes(kPage);
  ConnectionReuse reuse;
  auto exchange = reuse.send(kOrigin, request_for("/"), dialer.dial());
  ASSERT_FALSE(exchange.has_value());
  EXPECT_EQ(exchange.error().text(),
            "unexpected EOF: connection closed before the response headers");
  EXPECT_EQ(dialer.dials, 1u);
}

}  // namespace
}  // namespace httpc
