/*
 * Feeds response heads to Http1HeadParser and checks the parsed fields, the error and the number
 * of bytes consumed. parse_pieces drives one parser the way a connection would: feed until it is
 * done or fails, then ask for the end-of-input error if the head is still incomplete.
 * parse_every_way repeats that at each two-piece cut and byte by byte, so a table row also proves
 * that the result does not depend on how the bytes arrive. Tests of reset, of repeated errors and
 * of the full-size limits call the parser directly, since they look at single feed calls or would
 * be too slow at every split.
 */
#include "httpc/base/http1_head.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/split_feeder.h"

namespace httpc {
namespace {

using testing::byte_by_byte;
using testing::every_split;

// What parsing a sequence of pieces gave: the head, or the error, and the bytes after the head.
struct Outcome {
  // True only when a whole head was parsed; kind then keeps its starting value and says nothing.
  // When false, kind and error_text give the reason, and head and after_head stay as they were
  // initialised.
  bool ok = false;
  Http1Head head;
  std::string after_head;
  ErrorKind kind = ErrorKind::kIo;
  std::string error_text;
};

Outcome parse_pieces(const std::vector<std::string>& pieces,
                     std::size_t max_bytes = kMaxResponseHeaderBytes) {
  Http1HeadParser parser(max_bytes);
  Outcome outcome;
  for (const std::string& piece : pieces) {
    // feed must not see pieces that come after the head, so they are collected here. With "hello"
    // behind a 19-byte head and a cut after "hel", the first piece leaves "hel" and this branch
    // adds "lo".
    if (parser.done()) {
      outcome.after_head += piece;
      continue;
    }
    // The count is relative to this piece, not to all the input so far, which is why it can be
    // used below as an offset into the piece.
    const auto consumed = parser.feed(piece);
    if (!consumed) {
      outcome.kind = consumed.error().kind();
      outcome.error_text = consumed.error().text();
      return outcome;
    }
    if (parser.done()) {
      outcome.after_head += piece.substr(*consumed);
    } else {
      // This loop never offers leftover bytes a second time, so a parser that stopped short
      // without being done would lose them.
      EXPECT_EQ(*consumed, piece.size()) << "a parser that is not done consumes everything";
    }
  }
  // Also reached when there were no pieces at all, as byte_by_byte gives for an empty input: the
  // parser must then produce its error without ever having been fed.
  if (!parser.done()) {
    const Error error = parser.end_of_input_error();
    outcome.kind = error.kind();
    outcome.error_text = error.text();
    return outcome;
  }
  outcome.ok = true;
  outcome.head = parser.head();
  return outcome;
}

// The outcome of the whole input, checked to be the same at every split and byte by byte.
Outcome parse_every_way(std::string_view input, std::size_t max_bytes = kMaxResponseHeaderBytes) {
  const Outcome whole = parse_pieces({std::string(input)}, max_bytes);
  // Only the lambda is left when its ASSERT_EQ fails, which keeps the index loop below it within
  // both header lists while the remaining splits are still tried.
  auto expect_same = [&](const Outcome& other, std::string_view how) {
    EXPECT_EQ(other.ok, whole.ok) << how;
    EXPECT_EQ(other.error_text, whole.error_text) << how;
    EXPECT_EQ(other.after_head, whole.after_head) << how;
    EXPECT_EQ(other.head.status, whole.head.status) << how;
    EXPECT_EQ(other.head.reason, whole.head.reason) << how;
    ASSERT_EQ(other.head.headers.size(), whole.head.headers.size()) << how;
    for (std::size_t i = 0; i < whole.head.headers.size(); ++i) {
      EXPECT_EQ(other.head.headers[i].name, whole.head.headers[i].name) << how;
      EXPECT_EQ(other.head.headers[i].value, whole.head.headers[i].value) << how;
    }
  };
  // An input of n bytes is parsed about n times here, so the cost grows with the square of its
  // length. Inputs should stay short, which is why the 10 MiB tests do not come through this
  // function.
  for (const auto& pieces : every_split(input)) {
    expect_same(parse_pieces(pieces, max_bytes), "split at " + std::to_string(pieces[0].size()));
  }
  expect_same(parse_pieces(byte_by_byte(input), max_bytes), "byte by byte");
  return whole;
}

// One accepted input and all that must come out of it. The views point at string literals, and
// headers lists the fields in order of arrival, names already lower-cased and values trimmed.
struct ValidCase {
  std::string_view name;
  std::string_view input;
  int minor;
  int status;
  std::string_view reason;
  std::vector<Header> headers;
  std::string_view after_head;
};

TEST(Http1HeadParser, ParsesValidHeads) {
  // In the folding row, "a  ", "   b" and "\tc" become "a b c": the blanks on both sides of each
  // line end shrink to one. A continuation holding only blanks must not leave even that one
  // behind, so "a" stays "a".
  const std::vector<ValidCase> cases = {
      {"minimal", "HTTP/1.1 200 OK\r\n\r\n", 1, 200, "OK", {}, ""},
      {"body bytes stay after the head",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       1,
       200,
       "OK",
       {{"content-length", "5"}},
       "hello"},
      {"names lower-cased, values trimmed",
       "HTTP/1.1 404 Not Found\r\nX-Thing: \t a b \t\r\n\r\n",
       1,
       404,
       "Not Found",
       {{"x-thing", "a b"}},
       ""},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n", 0, 200, "OK", {}, ""},
      // A stray line end after an interim response comes before the next status line.
      {"empty lines before the status line", "\r\n\nHTTP/1.1 200 OK\r\n\r\n", 1, 200, "OK", {}, ""},
      {"any HTTP/1.x minor version", "HTTP/1.7 200 OK\r\n\r\n", 7, 200, "OK", {}, ""},
      {"reason with blanks and symbols",
       "HTTP/1.1 500 Bad  thing: (x)\r\n\r\n",
       1,
       500,
       "Bad  thing: (x)",
       {},
       ""},
      {"empty reason after the blank", "HTTP/1.1 204 \r\n\r\n", 1, 204, "", {}, ""},
      {"no blank before a missing reason", "HTTP/1.1 204\r\n\r\n", 1, 204, "", {}, ""},
      {"a status beyond 599 is kept", "HTTP/1.1 799 Odd\r\n\r\n", 1, 799, "Odd", {}, ""},
      {"bare LF line ends",
       "HTTP/1.1 200 OK\nA: 1\nB: 2\n\nrest",
       1,
       200,
       "OK",
       {{"a", "1"}, {"b", "2"}},
       "rest"},
      {"mixed line ends", "HTTP/1.1 200 OK\r\nA: 1\n\r\n", 1, 200, "OK", {{"a", "1"}}, ""},
      {"empty value",
       "HTTP/1.1 200 OK\r\nX-Empty:\r\nY:   \r\n\r\n",
       1,
       200,
       "OK",
       {{"x-empty", ""}, {"y", ""}},
       ""},
      {"colon inside the value",
       "HTTP/1.1 200 OK\r\nLocation: http://a:80/b\r\n\r\n",
       1,
       200,
       "OK",
       {{"location", "http://a:80/b"}},
       ""},
      {"duplicate fields keep their order",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a\r\nX: 1\r\nSet-Cookie: b\r\n\r\n",
       1,
       200,
       "OK",
       {{"set-cookie", "a"}, {"x", "1"}, {"set-cookie", "b"}},
       ""},
      {"token punctuation in a name",
       "HTTP/1.1 200 OK\r\n!#$%&'*+-.^_`|~09Az: v\r\n\r\n",
       1,
       200,
       "OK",
       {{"!#$%&'*+-.^_`|~09az", "v"}},
       ""},
      {"obs-fold becomes one blank",
       "HTTP/1.1 200 OK\r\nX: a  \r\n   b\r\n\tc\r\nY: d\r\n\r\n",
       1,
       200,
       "OK",
       {{"x", "a b c"}, {"y", "d"}},
       ""},
      {"obs-fold onto an empty value",
       "HTTP/1.1 200 OK\r\nX:\r\n b\r\n\r\n",
       1,
       200,
       "OK",
       {{"x", "b"}},
       ""},
      {"blank-only continuation adds nothing",
       "HTTP/1.1 200 OK\r\nX: a\r\n \t\r\n\r\n",
       1,
       200,
       "OK",
       {{"x", "a"}},
       ""},
      {"control and high bytes in a value are kept",
       "HTTP/1.1 200 OK\r\nX: a\x01\xff\r\n\r\n",
       1,
       200,
       "OK",
       {{"x", "a\x01\xff"}},
       ""},
      {"a second head after the first is not consumed",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       1,
       100,
       "Continue",
       {},
       "HTTP/1.1 200 OK\r\n\r\n"},
  };
  for (const ValidCase& c : cases) {
    // Adds the row's name to any failure below, including those raised inside parse_every_way,
    // whose own messages tell only the split.
    SCOPED_TRACE(c.name);
    const Outcome outcome = parse_every_way(c.input);
    // A failed ASSERT ends the whole test, so later rows do not run; the EXPECT checks let the row
    // and the table go on.
    ASSERT_TRUE(outcome.ok) << outcome.error_text;
    EXPECT_EQ(outcome.head.major, 1);
    EXPECT_EQ(outcome.head.minor, c.minor);
    EXPECT_EQ(outcome.head.status, c.status);
    EXPECT_EQ(outcome.head.reason, c.reason);
    ASSERT_EQ(outcome.head.headers.size(), c.headers.size());
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(outcome.head.headers[i].name, c.headers[i].name);
      EXPECT_EQ(outcome.head.headers[i].value, c.headers[i].value);
    }
    EXPECT_EQ(outcome.after_head, c.after_head);
  }
}

struct MalformedCase {
  std::string_view name;
  // An input with a NUL byte needs the sv suffix. Built from a plain literal, the view would end
  // at the first NUL, and the HTTP/2 row, which starts with one, would be empty.
  std::string_view input;
  ErrorKind kind;
  std::string_view text;
};

TEST(Http1HeadParser, RejectsMalformedHeads) {
  using namespace std::string_view_literals;
  // The expected texts also pin where each line is divided. The status is what stands between the
  // first blank and the next, so two blanks give "" and "200OK" is quoted whole. A field name runs
  // up to the first colon with its blanks kept, hence "Name ". Only the CR directly before an LF
  // belongs to the line end, so CR CR LF holds a bare one; when a piece ends in a CR, the verdict
  // has to wait for the next byte.
  const std::vector<MalformedCase> cases = {
      {"garbage", "garbage\r\n\r\n", ErrorKind::kProtocol, R"(malformed HTTP response "garbage")"},
      {"HTTP/2 version", "HTTP/2.0 200 OK\r\n\r\n", ErrorKind::kProtocol,
       R"(malformed HTTP response "HTTP/2.0 200 OK")"},
      {"HTTP/1 without minor", "HTTP/1 200 OK\r\n\r\n", ErrorKind::kProtocol,
       R"(malformed HTTP response "HTTP/1 200 OK")"},
      {"two-digit minor", "HTTP/1.10 200 OK\r\n\r\n", ErrorKind::kProtocol,
       R"(malformed HTTP response "HTTP/1.10 200 OK")"},
      {"lower-case name", "http/1.1 200 OK\r\n\r\n", ErrorKind::kProtocol,
       R"(malformed HTTP response "http/1.1 200 OK")"},
      {"version only", "HTTP/1.1\r\n\r\n", ErrorKind::kProtocol,
       R"(malformed HTTP response "HTTP/1.1")"},
      // An HTTP/0.9 answer is the body itself.
      {"HTTP/0.9 body", "<html>hello</html>\n", ErrorKind::kProtocol,
       R"(malformed HTTP response "<html>hello</html>")"},
      // The start of a SETTINGS frame: binary bytes are escaped in the text.
      {"HTTP/2 frames", "\x00\x00\x12\x04\x00\n"sv, ErrorKind::kProtocol,
       R"(malformed HTTP response "\x00\x00\x12\x04\x00")"},
      {"request line instead", "GET / HTTP/1.1\r\n\r\n", ErrorKind::kProtocol,
       R"(malformed HTTP response "GET / HTTP/1.1")"},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", ErrorKind::kProtocol,
       R"(malformed HTTP status code "20")"},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", ErrorKind::kProtocol,
       R"(malformed HTTP status code "2000")"},
      {"status below 100", "HTTP/1.1 099 Low\r\n\r\n", ErrorKind::kProtocol,
       R"(malformed HTTP status code "099")"},
      {"non-digit status", "HTTP/1.1 2x0 OK\r\n\r\n", ErrorKind::kProtocol,
       R"(malformed HTTP status code "2x0")"},
      {"two blanks before the status", "HTTP/1.1  200 OK\r\n\r\n", ErrorKind::kProtocol,
       R"(malformed HTTP status code "")"},
      {"no blank after the status", "HTTP/1.1 200OK\r\n\r\n", ErrorKind::kProtocol,
       R"(malformed HTTP status code "200OK")"},
      {"line without colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", ErrorKind::kProtocol,
       R"(malformed response header line "NoColon")"},
      {"blank before the colon", "HTTP/1.1 200 OK\r\nName : v\r\n\r\n", ErrorKind::kProtocol,
       R"(invalid response header name "Name ")"},
      {"empty name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", ErrorKind::kProtocol,
       R"(invalid response header name "")"},
      {"non-token name", "HTTP/1.1 200 OK\r\nA(b): v\r\n\r\n", ErrorKind::kProtocol,
       R"q(invalid response header name "A(b)")q"},
      {"continuation before any field", "HTTP/1.1 200 OK\r\n folded\r\n\r\n", ErrorKind::kProtocol,
       R"(malformed response header line " folded")"},
      {"NUL in a value", "HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n"sv, ErrorKind::kProtocol,
       "NUL byte in response headers"},
      {"NUL in the reason", "HTTP/1.1 200 O\0K\r\n\r\n"sv, ErrorKind::kProtocol,
       "NUL byte in response headers"},
      {"bare CR in a value", "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", ErrorKind::kProtocol,
       "bare CR in response headers"},
      {"bare CR in the reason", "HTTP/1.1 200 O\rK\r\n\r\n", ErrorKind::kProtocol,
       "bare CR in response headers"},
      {"CR CR LF", "HTTP/1.1 200 OK\r\nX: a\r\r\n\r\n", ErrorKind::kProtocol,
       "bare CR in response headers"},
      {"nothing arrived", "", ErrorKind::kUnexpectedEof,
       "unexpected EOF: connection closed before the response headers"},
      {"cut after the status line", "HTTP/1.1 200 OK\r\nX: 1\r\n", ErrorKind::kUnexpectedEof,
       "unexpected EOF in response headers"},
      {"cut inside the status line", "HTTP/1.1 20", ErrorKind::kUnexpectedEof,
       "unexpected EOF in response headers"},
      {"short garbage, then the end", "garbage", ErrorKind::kProtocol,
       R"(malformed HTTP response "garbage")"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without a line end depend on end_of_input_error. "HTTP/1.1 20" could still have become
    // a status line, so it is an unexpected end, while "garbage" could not and is a protocol
    // error. Failing at the first wrong byte would not do: fed byte by byte, the text would quote
    // only "g".
    const Outcome outcome = parse_every_way(c.input);
    ASSERT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.error_text, c.text);
  }
}

TEST(Http1HeadParser, QuotesLongFirstLinesCut) {
  const std::string garbage(200, 'x');
  // The dots stand outside the closing quote and mark that the line went on past the 64 quoted
  // characters.
  const std::string expected = "malformed HTTP response \"" + std::string(64, 'x') + "\"...";
  // With and without a line end: the text must not depend on how much has arrived.
  EXPECT_EQ(parse_every_way(garbage + "\r\n").error_text, expected);
  EXPECT_EQ(parse_every_way(garbage).error_text, expected);
  // Exactly 64 characters are quoted without dots and 65 with them. Fed byte by byte, the parser
  // therefore cannot word its error at the 64th character; it has to see whether a line end or
  // another character follows.
  EXPECT_EQ(parse_every_way(std::string(64, 'x') + "\r\n").error_text,
            "malformed HTTP response \"" + std::string(64, 'x') + "\"");
  EXPECT_EQ(parse_every_way(std::string(65, 'x') + "\r\n").error_text, expected);
}

TEST(Http1HeadParser, FailsEarlyOnAPeerThatIsNotHttp) {
  // A peer that never sends a line end is rejected after a few bytes, not after 10 MiB.
  Http1HeadParser parser;
  // One feed with no line end and no end of input after it, so the error has to come from feed
  // itself. The 100 bytes are more than the 64 that the error text can quote.
  const auto consumed = parser.feed(std::string(100, '\x17'));
  ASSERT_FALSE(consumed);
  EXPECT_EQ(consumed.error().kind(), ErrorKind::kProtocol);
}

TEST(Http1HeadParser, RepeatsItsErrorAndConsumesNothingOnceDone) {
  Http1HeadParser failing;
  ASSERT_FALSE(failing.feed("nonsense\r\n"));
  // A valid head offered after a failure must not revive the parser: the first error comes back,
  // still quoting the first line.
  const auto again = failing.feed("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), R"(malformed HTTP response "nonsense")");

  Http1HeadParser done;
  // The status line is 15 bytes and the two line ends add 4, which makes 19. Once done, the parser
  // reports 0 for further input, so a caller that ignored done() would loop without progress.
  ASSERT_EQ(done.feed("HTTP/1.1 200 OK\r\n\r\n").value(), 19u);
  EXPECT_EQ(done.feed("more").value(), 0u);
}

TEST(Http1HeadParser, ResetParsesTheNextHead) {
  Http1HeadParser parser;
  const std::string input = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n\r\n";
  // The first head takes 40 of the 59 bytes. feed stops there although a second head is already in
  // the same buffer, and the caller must offer the other 19 again after reset().
  const std::size_t first = parser.feed(input).value();
  ASSERT_TRUE(parser.done());
  EXPECT_EQ(parser.head().status, 103);
  parser.reset();
  EXPECT_FALSE(parser.done());
  EXPECT_EQ(parser.feed(std::string_view(input).substr(first)).value(), input.size() - first);
  ASSERT_TRUE(parser.done());
  EXPECT_EQ(parser.head().status, 200);
  EXPECT_TRUE(parser.head().headers.empty()) << "fields of the interim head are gone";
}

// A head of exactly `size` bytes: the status line, one padding field, the empty line.
std::string head_of_size(std::size_t size) {
  // The fixed parts take 24 and 4 bytes, so size must be at least 28; below that the unsigned
  // subtraction wraps round to a huge length. A size of 64 gives 36 padding characters.
  const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST(Http1HeadParser, LimitsTheHeadSizeAtEveryBoundary) {
  // A small limit, so that every split can be tried.
  const std::size_t limit = 64;
  // The four bytes of "body" bring the input to 68, over the limit, yet it must pass: only the
  // head counts, even when the body arrives in the same piece.
  EXPECT_TRUE(parse_every_way(head_of_size(limit) + "body", limit).ok);
  const Outcome over = parse_every_way(head_of_size(limit + 1), limit);
  EXPECT_EQ(over.kind, ErrorKind::kHeadersTooLarge);
  EXPECT_EQ(over.error_text, "response headers exceed 64 bytes");
}

TEST(Http1HeadParser, AcceptsTenMebibytesExactlyInTinyPieces) {
  const std::string head = head_of_size(kMaxResponseHeaderBytes);
  Http1HeadParser parser;
  // Pieces of 7 bytes: work per piece must not grow with what came before.
  for (std::size_t at = 0; at < head.size() && !parser.done(); at += 7) {
    ASSERT_TRUE(parser.feed(std::string_view(head).substr(at, 7)));
  }
  ASSERT_TRUE(parser.done());
  // The 28 bytes are what head_of_size adds around the padding, so the value has to come back
  // without a byte lost between pieces.
  EXPECT_EQ(parser.head().headers.at(0).value.size(), kMaxResponseHeaderBytes - 28);
}

TEST(Http1HeadParser, RejectsOneByteOverTenMebibytes) {
  const std::string head = head_of_size(kMaxResponseHeaderBytes + 1);
  Http1HeadParser parser;
  const auto whole = parser.feed(head);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind(), ErrorKind::kHeadersTooLarge);
  EXPECT_EQ(whole.error().text(), "response headers exceed 10485760 bytes");

  Http1HeadParser piecewise;
  std::optional<Error> error;
  // The first 2560 pieces hold exactly the allowed 10485760 bytes, and the last piece is the
  // single byte too many. The loop also stops at the first error, which is kept for the checks
  // below.
  for (std::size_t at = 0; at < head.size() && !error; at += 4096) {
    auto consumed = piecewise.feed(std::string_view(head).substr(at, 4096));
    if (!consumed) {
      error.emplace(consumed.error());
    }
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::kHeadersTooLarge);
}

TEST(Http1HeadParser, LimitsTheNumberOfFields) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  // The <= makes one field more than the limit. All have the same name and an empty value, so
  // repeated fields are counted one by one, at only four bytes each.
  for (std::size_t i = 0; i <= kMaxResponseHeaderFields; ++i) {
    head += "a:\r\n";
  }
  head += "\r\n";
  Http1HeadParser parser;
  const auto consumed = parser.feed(head);
  ASSERT_FALSE(consumed);
  // Too many fields and too many bytes share one error kind, so callers can handle both in the
  // same way.
  EXPECT_EQ(consumed.error().kind(), ErrorKind::kHeadersTooLarge);
}

}  // namespace
}  // namespace httpc
