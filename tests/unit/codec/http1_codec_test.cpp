/*
 * Drives Http1Codec against a scripted stream that replays canned server bytes, closes and resets,
 * then checks the bytes written, the decoded head, the body and whether the connection may carry
 * another exchange. A test first calls start, which sends the request and reads the response head,
 * and then drains the body with read_body. Reusability is checked after the drain because it
 * depends on how the body ended. Two tables cover body framing and failing heads, and the tests
 * after them take cases that depend on buffer sizes or on a second exchange.
 */
#include "httpc/codec/http1_codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scripted_stream.h"

namespace httpc {
namespace {

using testing::ScriptedStream;

// Shared by the failed-write test and the scripts that reset. The tables expect this same kind and
// text back from the codec, so a stream error has to pass through it unchanged.
Error reset_error() {
  return Error(ErrorKind::kConnectionReset, "connection reset by peer");
}

Request plain_request() {
  return Request{"https", "example.com", "/", {}};
}

// A codec over a scripted stream that the test can still look at.
struct Connection {
  // Not owned: the codec takes over the stream, so this pointer must not be used after the codec
  // is gone. It is declared before codec because members are initialised in declaration order, and
  // the address has to be read before the unique_ptr is moved from.
  ScriptedStream* stream;
  Http1Codec codec;

  explicit Connection(std::deque<ScriptedStream::Step> script)
      : Connection(std::make_unique<ScriptedStream>(std::move(script))) {}

 private:
  // The public constructor delegates here so that the stream has a name while its address is
  // copied and its ownership is then handed on.
  explicit Connection(std::unique_ptr<ScriptedStream> owned)
      : stream(owned.get()), codec(std::move(owned)) {}
};

struct BodyOutcome {
  std::string body;
  // True after a complete body. If the read limit is hit, end stays false and error stays empty,
  // which differs from both normal outcomes.
  bool end = false;
  std::optional<Error> error;
};

// Reads the body to its end or error through a buffer of `buffer_size` bytes, checking the
// BodyRead rules on the way.
BodyOutcome read_whole_body(Codec& codec, std::size_t buffer_size) {
  BodyOutcome outcome;
  std::vector<char> buffer(buffer_size);
  // The bound turns a codec that never finishes into a test failure instead of a hang. Even with a
  // 1-byte buffer it leaves ample room for the bodies used here.
  for (int reads = 0; reads < 1'000'000; ++reads) {
    const BodyRead read = codec.read_body(buffer);
    EXPECT_LE(read.count, buffer.size());
    // Bytes are kept before end and error are looked at, because the last read may carry data
    // together with the outcome.
    outcome.body.append(buffer.data(), read.count);
    if (read.end || read.error) {
      outcome.end = read.end;
      outcome.error = read.error;
      // One extra read after the outcome shows that a finished body stays finished and does not
      // touch the stream for more data.
      const BodyRead again = codec.read_body(buffer);
      EXPECT_EQ(again.count, 0u) << "an ended body repeats its outcome with no bytes";
      EXPECT_EQ(again.end, read.end);
      EXPECT_EQ(again.error.has_value(), read.error.has_value());
      return outcome;
    }
    EXPECT_GE(read.count, 1u) << "a read without end or error gives bytes";
  }
  ADD_FAILURE() << "the body never ended";
  return outcome;
}

TEST(Http1Codec, WritesTheRequest) {
  Connection connection({std::string("HTTP/1.1 204 No Content\r\n\r\n")});
  // Field names go in as lower case and must come out capitalised, in the given order, after the
  // Host, User-Agent and Accept-Encoding lines that the codec adds itself. Host keeps the port,
  // here 8443.
  Request request{"https",
                  "example.com:8443",
                  "/a/b?c=d",
                  {{"referer", "https://example.com/"},
                   {"authorization", "Basic dTpw"},
                   {"proxy-authorization", "Basic cDpx"}}};
  ASSERT_TRUE(connection.codec.start(request));
  EXPECT_EQ(connection.stream->written(),
            "GET /a/b?c=d HTTP/1.1\r\n"
            "Host: example.com:8443\r\n"
            "User-Agent: pagefetch/1.1\r\n"
            "Accept-Encoding: gzip\r\n"
            "Referer: https://example.com/\r\n"
            "Authorization: Basic dTpw\r\n"
            "Proxy-Authorization: Basic cDpx\r\n"
            "\r\n");
  EXPECT_EQ(connection.codec.protocol(), "HTTP/1.1");
  // A server that stops reading does not hold the request (and a KeyUpdate answer that TLS puts
  // in front of it) forever.
  ASSERT_TRUE(connection.stream->write_deadline().has_value());
  // Some time has passed since the deadline was set, so what remains can only be at or below the
  // limit. The next check allows up to five seconds for a slow test run.
  EXPECT_LE(connection.stream->write_deadline()->remaining(), kWriteStallLimit);
  EXPECT_GT(connection.stream->write_deadline()->remaining(),
            kWriteStallLimit - std::chrono::seconds(5));
}

TEST(Http1Codec, RefusesLineBreaksInTheRequest) {
  // The empty script is spelled out because a bare {} would fit the private unique_ptr constructor
  // as well and make the call ambiguous.
  Connection in_value(std::deque<ScriptedStream::Step>{});
  Request request = plain_request();
  // Written as it stands, this value would end the Referer line and start a header of its own. The
  // whole request must be refused before a single byte goes out.
  request.headers.push_back({"referer", "https://a/\r\nX-Injected: 1"});
  const auto head = in_value.codec.start(request);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind(), ErrorKind::kRefused);
  EXPECT_EQ(in_value.stream->written(), "");

  // A lone line feed in the target is refused too, not just a CRLF pair. A fresh connection keeps
  // the check on written bytes independent of the first half.
  Connection in_target(std::deque<ScriptedStream::Step>{});
  ASSERT_FALSE(in_target.codec.start(Request{"https", "a", "/\n", {}}));
  EXPECT_EQ(in_target.stream->written(), "");
}

TEST(Http1Codec, ReportsAFailedWrite) {
  auto stream = std::make_unique<ScriptedStream>();
  // The failure has to be set up before the stream moves into the codec, so this test builds the
  // codec by hand. Index 0 makes the very first write fail.
  stream->fail_writes_from(0, reset_error());
  Http1Codec codec(std::move(stream));
  const auto head = codec.start(plain_request());
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind(), ErrorKind::kConnectionReset);
}

// One scripted response and what must come of it. Rows that leave out the trailing fields expect a
// clean end and a connection that must not be reused.
struct ExchangeCase {
  std::string_view name;
  std::deque<ScriptedStream::Step> script;
  int status;
  std::string body;
  std::optional<ErrorKind> body_error = std::nullopt;  // else the body must end cleanly
  // Compared only when body_error is set.
  std::string_view body_error_text = "";
  bool reusable = false;
};

TEST(Http1Codec, DeliversBodiesAsTheirFramingSays) {
  using Steps = std::deque<ScriptedStream::Step>;
  // Framing decides both the body and reuse. In the "chunked" row, size 5 covers "he" plus "llo"
  // across two reads, size 6 covers " world", and the trailer after the 0 chunk is dropped, giving
  // 11 bytes and a reusable connection. Surplus bytes after a complete body leave that body valid
  // but rule out reuse, as does any body that runs until close. An early close reports progress
  // for a known length, such as 1234 of 5000.
  const std::vector<ExchangeCase> cases = {
      {"content length, one read",
       Steps{std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")}, 200, "hello",
       std::nullopt, "", true},
      {"content length over several reads",
       Steps{std::string("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhel"), std::string("lo "),
             std::string("world")},
       200, "hello world", std::nullopt, "", true},
      {"head split across reads",
       Steps{std::string("HTTP/1.1 200 OK\r\nCont"), std::string("ent-Length: 2\r"),
             std::string("\n\r\nok")},
       200, "ok", std::nullopt, "", true},
      {"content length zero", Steps{std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")},
       200, "", std::nullopt, "", true},
      {"a 404 body is a body",
       Steps{std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone")}, 404, "gone",
       std::nullopt, "", true},
      {"connection close forbids reuse",
       Steps{std::string("HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok")},
       200, "ok"},
      {"connection option in a list",
       Steps{std::string(
           "HTTP/1.1 200 OK\r\nConnection: upgrade, close\r\nContent-Length: 2\r\n\r\nok")},
       200, "ok"},
      {"HTTP/1.0 closes by default",
       Steps{std::string("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")}, 200, "ok"},
      {"HTTP/1.0 keep-alive",
       Steps{
           std::string("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok")},
       200, "ok", std::nullopt, "", true},
      {"bytes past the length are not body",
       Steps{std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA")}, 200, "ok"},
      {"chunked",
       Steps{std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe"),
             std::string("llo\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n")},
       200, "hello world", std::nullopt, "", true},
      {"chunked framing in reads of its own",
       Steps{std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
             std::string("3\r\n"), std::string("abc"), std::string("\r\n"), std::string("0\r\n"),
             std::string("\r\n")},
       200, "abc", std::nullopt, "", true},
      {"chunked overrides content length",
       Steps{std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: "
                         "chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n")},
       200, "ok"},
      // In the same read as the end, so that even a 1-byte buffer sees them.
      {"bytes past the last chunk",
       Steps{std::string(
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\nEXTRA")},
       200, "ok"},
      {"close-delimited, ended by a clean close",
       Steps{std::string("HTTP/1.1 200 OK\r\n\r\nsome"), std::string(" body"),
             ScriptedStream::EndOfStream{}},
       200, "some body"},
      {"close-delimited, ended by a reset",
       Steps{std::string("HTTP/1.1 200 OK\r\n\r\nsome"), reset_error()}, 200, "some",
       ErrorKind::kConnectionReset, "connection reset by peer"},
      {"identity transfer coding reads until close",
       Steps{std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nzz"),
             ScriptedStream::EndOfStream{}},
       200, "zz"},
      {"close in the middle of a length",
       Steps{std::string("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"), std::string(1234, 'b'),
             ScriptedStream::EndOfStream{}},
       200, std::string(1234, 'b'), ErrorKind::kUnexpectedEof,
       "unexpected EOF: connection closed after 1234 of 5000 body bytes"},
      {"reset in the middle of a length",
       Steps{std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), reset_error()}, 200,
       "abc", ErrorKind::kConnectionReset, "connection reset by peer"},
      {"close before the last chunk",
       Steps{std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"),
             ScriptedStream::EndOfStream{}},
       200, "hello", ErrorKind::kUnexpectedEof, "unexpected EOF in chunked body"},
      {"close inside chunk data",
       Steps{std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"),
             ScriptedStream::EndOfStream{}},
       200, "hel", ErrorKind::kUnexpectedEof, "unexpected EOF in chunked body"},
      {"reset inside a chunked body",
       Steps{std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"),
             reset_error()},
       200, "hel", ErrorKind::kConnectionReset, "connection reset by peer"},
      {"malformed chunk size",
       Steps{std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\n")},
       200, "ok", ErrorKind::kProtocol, "malformed chunked encoding: invalid chunk size"},
      {"204 has no body despite a length",
       Steps{std::string("HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n")}, 204, "",
       std::nullopt, "", true},
      {"304 has no body despite a length",
       Steps{std::string("HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n")}, 304, "",
       std::nullopt, "", true},
      {"bytes after a 204", Steps{std::string("HTTP/1.1 204 No Content\r\n\r\nstray")}, 204, ""},
      {"interim responses are skipped",
       Steps{std::string("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"),
             std::string("HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"),
             std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")},
       200, "ok", std::nullopt, "", true},
  };
  // A 1-byte buffer makes each body byte a separate read, 3 bytes cuts chunks and lengths at odd
  // places, and 32768 holds any body in the table at once. The results must be the same for all
  // three.
  for (const std::size_t buffer_size : {std::size_t{1}, std::size_t{3}, std::size_t{32768}}) {
    for (const ExchangeCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(buffer_size));
      // The script is copied from the const row, so each buffer size starts with all its steps
      // intact.
      Connection connection(c.script);
      const auto head = connection.codec.start(plain_request());
      // Stops the test on failure, since the lines below dereference head.
      ASSERT_TRUE(head) << head.error().text();
      EXPECT_EQ(head->status, c.status);
      // Only the 103 response in the interim row sends a Link field, so finding one here would
      // mean that its fields leaked into the 200 head. The other rows pass trivially.
      EXPECT_FALSE(head->find("link")) << "interim fields stay out of the final head";
      const BodyOutcome outcome = read_whole_body(connection.codec, buffer_size);
      EXPECT_EQ(outcome.body, c.body);
      if (c.body_error) {
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->kind(), *c.body_error);
        EXPECT_EQ(outcome.error->text(), c.body_error_text);
      } else {
        // The message is evaluated only if the check fails, which is exactly when the optional
        // holds an error to dereference.
        EXPECT_FALSE(outcome.error) << outcome.error->text();
        EXPECT_TRUE(outcome.end);
      }
      // Must come after the drain: a codec with an unread body reports false whatever its framing.
      EXPECT_EQ(connection.codec.reusable(), c.reusable);
    }
  }
}

// A response whose head makes start itself fail, so no body is ever read.
struct HeadFailureCase {
  std::string_view name;
  std::deque<ScriptedStream::Step> script;
  ErrorKind kind;
  std::string_view text;
};

TEST(Http1Codec, FailsStartOnBadHeads) {
  using Steps = std::deque<ScriptedStream::Step>;
  std::string many_interim;
  // The <= gives one response more than the limit. With the 32 named in the expected text, i runs
  // from 0 to 32 and 33 responses are sent.
  for (std::size_t i = 0; i <= kMaxInterimResponses; ++i) {
    many_interim += "HTTP/1.1 100 Continue\r\n\r\n";
  }
  // A close is worded by how much of the current head had arrived: none gives "before the response
  // headers", a part gives "in response headers". After a complete 100 response the count starts
  // afresh, so that row expects the first wording. A 101 is an error rather than one more interim
  // response to skip.
  const std::vector<HeadFailureCase> cases = {
      {"closed at once", Steps{ScriptedStream::EndOfStream{}}, ErrorKind::kUnexpectedEof,
       "unexpected EOF: connection closed before the response headers"},
      {"closed inside the head",
       Steps{std::string("HTTP/1.1 200 OK\r\nX: 1"), ScriptedStream::EndOfStream{}},
       ErrorKind::kUnexpectedEof, "unexpected EOF in response headers"},
      {"reset inside the head", Steps{std::string("HTTP/1.1 200 OK\r\n"), reset_error()},
       ErrorKind::kConnectionReset, "connection reset by peer"},
      {"not HTTP", Steps{std::string("SSH-2.0-OpenSSH_9.2\r\n")}, ErrorKind::kProtocol,
       R"(malformed HTTP response "SSH-2.0-OpenSSH_9.2")"},
      {"switching protocols", Steps{std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n")},
       ErrorKind::kProtocol, "unexpected 101 Switching Protocols response"},
      {"endless interim responses", Steps{many_interim}, ErrorKind::kProtocol,
       "more than 32 interim 1xx responses"},
      {"closed after an interim response",
       Steps{std::string("HTTP/1.1 100 Continue\r\n\r\n"), ScriptedStream::EndOfStream{}},
       ErrorKind::kUnexpectedEof, "unexpected EOF: connection closed before the response headers"},
      {"conflicting lengths",
       Steps{std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n")},
       ErrorKind::kProtocol, "invalid Content-Length: differing values 1 and 2"},
  };
  for (const HeadFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(c.script);
    const auto head = connection.codec.start(plain_request());
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind(), c.kind);
    EXPECT_EQ(head.error().text(), c.text);
    // After a failed head the position in the stream can't be relied on, so the connection must
    // not be offered again.
    EXPECT_FALSE(connection.codec.reusable());
  }
}

TEST(Http1Codec, AcceptsTheMostInterimResponsesAllowed) {
  std::string script;
  // Exactly the limit, one fewer than in the failing row, so the two tests together pin the
  // boundary.
  for (std::size_t i = 0; i < kMaxInterimResponses; ++i) {
    script += "HTTP/1.1 103 Early Hints\r\n\r\n";
  }
  script += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  Connection connection({script});
  const auto head = connection.codec.start(plain_request());
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 200);
}

TEST(Http1Codec, ReadsAHeadLargerThanItsReadBuffer) {
  // Three times the read buffer, so the head can't fit in one fill and has to be gathered over
  // several.
  const std::string big(3 * kHttp1ReadBufferBytes, 'v');
  Connection connection(
      {std::string("HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok")});
  const auto head = connection.codec.start(plain_request());
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->find("x-big"), big);
  // The body follows the head in the same step, so the bytes left over after parsing the long head
  // must still be delivered.
  EXPECT_EQ(read_whole_body(connection.codec, 16).body, "ok");
}

TEST(Http1Codec, ReadsALengthBodyStraightIntoTheCallersBuffer) {
  // Larger than the codec's own buffer: one read can only fill it all if it bypasses that buffer.
  const std::string body(4 * kHttp1ReadBufferBytes, 'b');
  // The body is a step of its own so that none of it is taken in along with the head.
  Connection connection({std::string("HTTP/1.1 200 OK\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n"),
                         body});
  ASSERT_TRUE(connection.codec.start(plain_request()));
  // The 100 spare bytes show that the read is limited by the content length and not by the space
  // offered.
  std::vector<char> buffer(body.size() + 100);
  const BodyRead read = connection.codec.read_body(buffer);
  EXPECT_EQ(read.count, body.size());
  // The end comes with the last bytes, without a further empty read, because the length is already
  // used up.
  EXPECT_TRUE(read.end);
  EXPECT_TRUE(connection.codec.reusable());
}

// The fault comes in a read of its own after the head, so that it is decoded in the caller's
// buffer; it must be reported next, not lost for the reset (or an endless wait) that follows.
TEST(Http1Codec, ReportsAChunkFaultFoundAfterDataBeforeReadingOn) {
  // Size 1 makes "o" the whole chunk, so the "k" stands where a CRLF is required. If the fault
  // were dropped, the next step would surface as "connection reset by peer" instead.
  Connection connection({std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
                         std::string("1\r\nok\r\n0\r\n\r\n"), reset_error()});
  ASSERT_TRUE(connection.codec.start(plain_request()));
  const BodyOutcome outcome = read_whole_body(connection.codec, 64);
  // The byte decoded before the fault is still handed over.
  EXPECT_EQ(outcome.body, "o");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->text(), "malformed chunked encoding: missing CRLF after chunk data");
}

TEST(Http1Codec, CarriesASecondExchangeWhenReusable) {
  // Each response is a separate step, since bytes beyond the first body would make the connection
  // unfit for reuse.
  Connection connection({std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"),
                         std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "3\r\ntwo\r\n0\r\n\r\n")});
  ASSERT_TRUE(connection.codec.start(plain_request()));
  EXPECT_FALSE(connection.codec.reusable()) << "the body has not been read yet";
  EXPECT_EQ(read_whole_body(connection.codec, 64).body, "one");
  ASSERT_TRUE(connection.codec.reusable());

  Request second = plain_request();
  second.target = "/second";
  const auto head = connection.codec.start(second);
  ASSERT_TRUE(head) << head.error().text();
  // The first body was framed by length and this one is chunked, so no framing state may carry
  // over between exchanges.
  EXPECT_EQ(read_whole_body(connection.codec, 64).body, "two");
  // The stream's record also holds the first request, hence a search instead of a full comparison.
  EXPECT_NE(connection.stream->written().find("GET /second HTTP/1.1\r\n"), std::string::npos);
}

TEST(Http1Codec, RefusesAnotherExchangeOnASpentConnection) {
  // With neither a length nor chunked coding the body is delimited by the close, which leaves no
  // connection for a second request.
  Connection connection({std::string("HTTP/1.1 200 OK\r\n\r\nbody")});
  ASSERT_TRUE(connection.codec.start(plain_request()));
  // Drained first, so that the refusal below can't be put down to an unread body.
  read_whole_body(connection.codec, 64);
  const std::size_t written = connection.stream->written().size();
  ASSERT_FALSE(connection.codec.start(plain_request()));
  EXPECT_EQ(connection.stream->written().size(), written) << "nothing more was sent";
}

}  // namespace
}  // namespace httpc
