#include "httpc/codec/http1_body_framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/split_feeder.h"

namespace httpc {
namespace {

using testing::byte_by_byte;
using testing::every_split;

struct DecodeOutcome {
  bool done = false;
  std::string body;
  std::string after_body;  // input left unconsumed once the decoder was done
  std::optional<std::string> error;
};

// Ends a decoding once the input is used up: one more call picks up a fault found after the body
// bytes that a call returned.
DecodeOutcome finish(ChunkedDecoder& decoder, DecodeOutcome outcome) {
  if (const auto last = decoder.decode({}, {}); !last) {
    outcome.error = last.error().text();
  }
  outcome.done = decoder.done();
  return outcome;
}

// Decodes `pieces` through an output buffer of `output_size` bytes, copying from each piece.
DecodeOutcome decode_copying(const std::vector<std::string>& pieces, std::size_t output_size) {
  ChunkedDecoder decoder;
  DecodeOutcome outcome;
  std::vector<char> output(output_size);
  for (const std::string& piece : pieces) {
    std::span<const char> input(piece);
    // Each round moves at least one byte or ends: at most one round per input byte.
    for (std::size_t round = 0; round <= piece.size() && !input.empty(); ++round) {
      if (decoder.done()) {
        break;
      }
      const auto progress = decoder.decode(input, output);
      if (!progress) {
        outcome.error = progress.error().text();
        EXPECT_EQ(progress.error().kind(), ErrorKind::kProtocol);
        return outcome;
      }
      outcome.body.append(output.data(), progress->produced);
      input = input.subspan(progress->consumed);
    }
    if (decoder.done()) {
      outcome.after_body.append(input.data(), input.size());
    } else {
      EXPECT_TRUE(input.empty()) << "an unfinished decoder uses its whole input";
    }
  }
  return finish(decoder, outcome);
}

// Decodes each piece in place, as the codec does with bytes read into the caller's buffer.
DecodeOutcome decode_in_place(const std::vector<std::string>& pieces) {
  ChunkedDecoder decoder;
  DecodeOutcome outcome;
  for (std::string piece : pieces) {
    if (decoder.done()) {
      outcome.after_body += piece;
      continue;
    }
    const auto progress = decoder.decode(piece, piece);
    if (!progress) {
      outcome.error = progress.error().text();
      return outcome;
    }
    outcome.body.append(piece.data(), progress->produced);
    if (decoder.done()) {
      outcome.after_body += piece.substr(progress->consumed);
    }
  }
  return finish(decoder, outcome);
}

struct ChunkedCase {
  std::string_view name;
  std::string_view input;
  std::string_view body;
  bool done;
  std::string_view after_body = "";
  std::optional<std::string_view> error = std::nullopt;
};

TEST(ChunkedDecoder, DecodesEveryWayTheSame) {
  const std::string long_chunk(300, 'z');
  const std::string long_input = "12c\r\n" + long_chunk + "\r\n0\r\n\r\n";
  const std::vector<ChunkedCase> cases = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", true},
      {"several chunks", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", "abcd", true},
      {"empty body", "0\r\n\r\n", "", true},
      {"hex digits of both cases", "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
       "01234567890123456789", true},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", true},
      {"sixteen digits are allowed", "0000000000000001\r\nx\r\n0\r\n\r\n", "x", true},
      {"extensions are ignored", "5;name=value;flag\r\nhello\r\n0;last\r\n\r\n", "hello", true},
      {"quoted extension value with ; and =", "5;a=\"x;y=z\\\"\"\r\nhello\r\n0\r\n\r\n", "hello",
       true},
      {"blanks before an extension", "5 \t;a=b\r\nhello\r\n0\r\n\r\n", "hello", true},
      {"blanks after the size", "5  \r\nhello\r\n0\r\n\r\n", "hello", true},
      {"trailers are skipped", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", "hello", true},
      {"bare LF ends trailer lines", "5\r\nhello\r\n0\r\nX: 1\n\n", "hello", true},
      {"bare LF after a chunk size", "5\nhello\r\n", "", false, "",
       "malformed chunked encoding: bare LF in chunk size line"},
      {"bare LF after an extension", "5;a\nhello\r\n", "", false, "",
       "malformed chunked encoding: bare LF in chunk size line"},
      {"bare LF after chunk data", "5\r\nhello\n0\r\n\r\n", "hello", false, "",
       "malformed chunked encoding: missing CRLF after chunk data"},
      {"extension without a name", "2;\r\naa\r\n0\r\n\r\n", "", false, "",
       "malformed chunked encoding: invalid chunk extension"},
      {"extension with an unclosed quote", "5;a=\"b;c\r\nhello\r\n0\r\n\r\n", "", false, "",
       "malformed chunked encoding: invalid chunk extension"},
      {"extension without a value after =", "5;a=\r\nhello\r\n0\r\n\r\n", "", false, "",
       "malformed chunked encoding: invalid chunk extension"},
      {"data holding CRLF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", true},
      {"bytes after the end are not consumed", "1\r\na\r\n0\r\n\r\nHTTP/1.1", "a", true,
       "HTTP/1.1"},
      {"a chunk longer than the output buffer", long_input, long_chunk, true},
      {"cut inside data", "5\r\nhel", "hel", false},
      {"cut before the trailers end", "0\r\nX: 1\r\n", "", false},
      {"negative size", "-1\r\n", "", false, "", "malformed chunked encoding: invalid chunk size"},
      {"non-hex size", "g\r\n", "", false, "", "malformed chunked encoding: invalid chunk size"},
      {"hex prefix", "0x5\r\nhello\r\n", "", false, "",
       "malformed chunked encoding: invalid chunk size"},
      {"empty size", "\r\nhello\r\n", "", false, "",
       "malformed chunked encoding: invalid chunk size"},
      {"extension without a size", ";a\r\n", "", false, "",
       "malformed chunked encoding: invalid chunk size"},
      {"blank inside the size", "1 0\r\n", "", false, "",
       "malformed chunked encoding: invalid chunk size"},
      {"leading blank", " 5\r\nhello\r\n", "", false, "",
       "malformed chunked encoding: invalid chunk size"},
      {"seventeen digits", "00000000000000001\r\nx\r\n", "", false, "",
       "malformed chunked encoding: chunk size has more than 16 hex digits"},
      // Past 2^64: caught by the digit ceiling before any overflow.
      {"overflowing size", "10000000000000000\r\n", "", false, "",
       "malformed chunked encoding: chunk size has more than 16 hex digits"},
      {"bare CR in the size line", "5\rhello\r\n", "", false, "",
       "malformed chunked encoding: bare CR in chunk size line"},
      {"data longer than its size", "3\r\nhello\r\n", "hel", false, "",
       "malformed chunked encoding: missing CRLF after chunk data"},
      {"CR without LF after data", "3\r\nabc\rX", "abc", false, "",
       "malformed chunked encoding: missing CRLF after chunk data"},
      // Fails at the byte that takes the place of the CR, not at the LF after it.
      {"another byte, then LF, after data", "3\r\nabcX\n0\r\n\r\n", "abc", false, "",
       "malformed chunked encoding: missing CRLF after chunk data"},
  };
  for (const ChunkedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = [&](const DecodeOutcome& outcome, std::string_view how) {
      EXPECT_EQ(outcome.error.has_value(), c.error.has_value()) << how;
      if (c.error && outcome.error) {
        EXPECT_EQ(*outcome.error, *c.error) << how;
        // The body bytes before the fault were delivered; those after it never are.
        EXPECT_TRUE(std::string_view(c.body).starts_with(outcome.body)) << how;
        return;
      }
      EXPECT_EQ(outcome.body, c.body) << how;
      EXPECT_EQ(outcome.done, c.done) << how;
      EXPECT_EQ(outcome.after_body, c.after_body) << how;
    };
    for (const auto& pieces : every_split(c.input)) {
      const std::string how = "split at " + std::to_string(pieces[0].size());
      check(decode_copying(pieces, 64), how + ", copying");
      check(decode_in_place(pieces), how + ", in place");
    }
    check(decode_copying(byte_by_byte(c.input), 1), "byte by byte into 1-byte output");
    check(decode_in_place(byte_by_byte(c.input)), "byte by byte in place");
  }
}

// Whether a clean close after `input` ends the body: only once the last chunk's line has ended.
TEST(ChunkedDecoder, IsPastTheLastChunkLineOnlyAtItsLineEnd) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"5\r\nhello\r\n", false},
      {"5\r\nhello\r\n0", false},
      {"5\r\nhello\r\n00 ", false},
      {"5\r\nhello\r\n0;ext=1", false},
      {"5\r\nhello\r\n0\r", false},
      {"5\r\nhel", false},
      {"5\r\nhello\r\n0\r\n", true},
      {"0;ext\r\n", true},
      {"5\r\nhello\r\n0\r\nX-Sum: 1", true},
      {"5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r", true},
  };
  for (const auto& [input, past] : cases) {
    for (const auto& pieces : every_split(input)) {
      ChunkedDecoder decoder;
      std::string output(input.size(), '\0');
      for (const std::string& piece : pieces) {
        ASSERT_TRUE(decoder.decode(piece, output).has_value()) << input;
      }
      EXPECT_EQ(decoder.past_last_chunk_line(), past)
          << "\"" << input << "\" split at " << pieces[0].size();
    }
  }
}

TEST(ChunkedDecoder, LimitsTheChunkSizeLine) {
  // "1;", the extension and CRLF: exactly the limit.
  const std::string at_limit = "1;" + std::string(kMaxChunkSizeLineBytes - 4, 'e') + "\r\nx\r\n";
  const DecodeOutcome fits = decode_copying({at_limit + "0\r\n\r\n"}, 16);
  EXPECT_FALSE(fits.error) << *fits.error;
  EXPECT_EQ(fits.body, "x");

  const std::string over = "1;" + std::string(kMaxChunkSizeLineBytes - 3, 'e') + "\r\nx\r\n";
  const DecodeOutcome too_long = decode_copying({over}, 16);
  EXPECT_EQ(too_long.error, "malformed chunked encoding: chunk size line exceeds 4096 bytes");
}

TEST(ChunkedDecoder, LimitsTheTrailers) {
  // Every byte after the last chunk's line counts, the blank line's CRLF included.
  const auto trailers_of = [](std::size_t total) {
    return "X: " + std::string(total - 7, 't') + "\r\n\r\n";
  };
  const DecodeOutcome at_limit =
      decode_copying({"1\r\nx\r\n0\r\n" + trailers_of(kMaxChunkedTrailerBytes)}, 16);
  EXPECT_FALSE(at_limit.error) << *at_limit.error;
  EXPECT_TRUE(at_limit.done);
  EXPECT_EQ(at_limit.body, "x");

  const DecodeOutcome over =
      decode_copying({"0\r\n" + trailers_of(kMaxChunkedTrailerBytes + 1)}, 16);
  EXPECT_EQ(over.error, "malformed chunked encoding: trailers exceed 10485760 bytes");
}

TEST(ChunkedDecoder, RepeatsItsError) {
  ChunkedDecoder decoder;
  char output[8];
  ASSERT_FALSE(decoder.decode(std::string_view("z\r\n"), output));
  const auto again = decoder.decode(std::string_view("0\r\n\r\n"), output);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "malformed chunked encoding: invalid chunk size");
}

struct LengthCase {
  std::string_view name;
  std::vector<std::string_view> values;  // one Content-Length field each
  std::optional<std::uint64_t> length;
  std::optional<std::string_view> error = std::nullopt;
};

TEST(ContentLength, ReadsTheFields) {
  const std::vector<LengthCase> cases = {
      {"absent", {}, std::nullopt},
      {"zero", {"0"}, 0},
      {"plain", {"5000"}, 5000},
      {"leading zeros", {"007"}, 7},
      {"largest", {"9223372036854775807"}, 9223372036854775807u},
      {"same value twice", {"42", "42"}, 42},
      {"comma list of one value", {"42, 42,42"}, 42},
      {"same value written differently", {"42", "042"}, 42},
      {"differing fields",
       {"42", "43"},
       std::nullopt,
       "invalid Content-Length: differing values 42 and 43"},
      {"differing list",
       {"42, 43"},
       std::nullopt,
       "invalid Content-Length: differing values 42 and 43"},
      {"empty", {""}, std::nullopt, R"(invalid Content-Length "")"},
      {"empty list element", {"42,"}, std::nullopt, R"(invalid Content-Length "42,")"},
      {"leading plus", {"+5"}, std::nullopt, R"(invalid Content-Length "+5")"},
      {"negative", {"-1"}, std::nullopt, R"(invalid Content-Length "-1")"},
      {"hex", {"0x10"}, std::nullopt, R"(invalid Content-Length "0x10")"},
      {"fraction", {"1.5"}, std::nullopt, R"(invalid Content-Length "1.5")"},
      {"inner blank", {"1 2"}, std::nullopt, R"(invalid Content-Length "1 2")"},
      {"2^63",
       {"9223372036854775808"},
       std::nullopt,
       R"(invalid Content-Length "9223372036854775808")"},
      {"2^64",
       {"18446744073709551616"},
       std::nullopt,
       R"(invalid Content-Length "18446744073709551616")"},
      {"far past 2^64",
       {"99999999999999999999999"},
       std::nullopt,
       R"(invalid Content-Length "99999999999999999999999")"},
      {"valid beside invalid", {"5", "x"}, std::nullopt, R"(invalid Content-Length "x")"},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Header> headers = {{"date", "today"}};
    for (std::string_view value : c.values) {
      headers.push_back({"content-length", std::string(value)});
    }
    const auto length = content_length(headers);
    if (c.error) {
      ASSERT_FALSE(length);
      EXPECT_EQ(length.error().kind(), ErrorKind::kProtocol);
      EXPECT_EQ(length.error().text(), *c.error);
    } else {
      ASSERT_TRUE(length) << length.error().text();
      EXPECT_EQ(*length, c.length);
    }
  }
}

// A server chooses these values: an error quotes only their start, so that it stays one short line.
TEST(ChooseFraming, QuotesOnlyTheStartOfALongValue) {
  const std::string filler(100000, 'x');
  const std::string shown = "\"" + std::string(kMaxQuotedLineBytes, 'x') + "\"...";
  struct Case {
    Header field;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"content-length", filler}, "invalid Content-Length " + shown},
      {{"transfer-encoding", filler + ", chunked, chunked"}, "invalid Transfer-Encoding " + shown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field.name);
    Http1Head head;
    head.status = 200;
    head.headers = {c.field};
    const auto choice = choose_framing(head);
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error().text(), c.error);
  }
}

// We send no TE field, so chunked is the only transfer coding a server may apply; any other
// is named, never read through, wherever it stands in the list.
TEST(ChooseFraming, RefusesEveryTransferCodingButChunked) {
  struct Case {
    std::vector<Header> fields;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {{{"transfer-encoding", "gzip, chunked"}}, R"(unsupported transfer coding "gzip")"},
      {{{"transfer-encoding", "gzip"}, {"transfer-encoding", "chunked"}},
       R"(unsupported transfer coding "gzip")"},
      {{{"transfer-encoding", "chunked, gzip"}}, R"(unsupported transfer coding "gzip")"},
      {{{"transfer-encoding", "x-foo"}}, R"(unsupported transfer coding "x-foo")"},
      {{{"transfer-encoding", "x-foo, identity, chunked"}, {"content-length", "3"}},
       R"(unsupported transfer coding "x-foo")"},
      {{{"transfer-encoding", "deflate, br, chunked"}},
       R"(unsupported transfer coding "deflate, br")"},
      {{{"transfer-encoding", "chunked;q=1"}}, R"(unsupported transfer coding "chunked;q=1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Http1Head head;
    head.status = 200;
    head.headers = c.fields;
    const auto choice = choose_framing(head);
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error().kind(), ErrorKind::kProtocol);
    EXPECT_EQ(choice.error().text(), c.error);
  }
}

struct FramingCase {
  std::string_view name;
  int minor;
  int status;
  std::vector<Header> headers;
  BodyFraming framing;
  std::uint64_t length = 0;
  bool forbids_reuse = false;
  std::optional<std::string_view> error = std::nullopt;
};

TEST(ChooseFraming, FollowsTheMessageLengthRules) {
  const std::vector<FramingCase> cases = {
      {"no length: until close", 1, 200, {}, BodyFraming::kUntilClose},
      {"content length", 1, 200, {{"content-length", "12"}}, BodyFraming::kContentLength, 12},
      {"204 has no body", 1, 204, {{"content-length", "12"}}, BodyFraming::kNone},
      {"304 has no body", 1, 304, {{"content-length", "12"}}, BodyFraming::kNone},
      {"304 ignores a bad length", 1, 304, {{"content-length", "x"}}, BodyFraming::kNone},
      {"103 has no body", 1, 103, {}, BodyFraming::kNone},
      {"a 404 has a body", 1, 404, {{"content-length", "3"}}, BodyFraming::kContentLength, 3},
      {"chunked", 1, 200, {{"transfer-encoding", "chunked"}}, BodyFraming::kChunked},
      {"chunked in any case", 1, 200, {{"transfer-encoding", " Chunked "}}, BodyFraming::kChunked},
      {"identity is no coding",
       1,
       200,
       {{"transfer-encoding", "identity"}},
       BodyFraming::kUntilClose},
      {"identity alone is no transfer-encoding: content-length frames",
       1,
       200,
       {{"transfer-encoding", "identity"}, {"content-length", "5"}},
       BodyFraming::kContentLength,
       5,
       true},
      {"identity alone on HTTP/1.0",
       0,
       200,
       {{"transfer-encoding", "Identity, identity"}, {"content-length", "5"}},
       BodyFraming::kContentLength,
       5,
       true},
      {"identity alone beside an invalid content-length",
       1,
       200,
       {{"transfer-encoding", "identity"}, {"content-length", "x"}},
       BodyFraming::kNone,
       0,
       false,
       R"(invalid Content-Length "x")"},
      {"identity beside chunked",
       1,
       200,
       {{"transfer-encoding", "Identity, chunked"}, {"transfer-encoding", "identity"}},
       BodyFraming::kChunked},
      {"transfer-encoding overrides content-length",
       1,
       200,
       {{"content-length", "5"}, {"transfer-encoding", "chunked"}},
       BodyFraming::kChunked,
       0,
       true},
      {"overridden content-length may be invalid",
       1,
       200,
       {{"content-length", "x"}, {"transfer-encoding", "chunked"}},
       BodyFraming::kChunked,
       0,
       true},
      {"chunked on HTTP/1.0",
       0,
       200,
       {{"transfer-encoding", "chunked"}},
       BodyFraming::kChunked,
       0,
       true},
      {"chunked twice",
       1,
       200,
       {{"transfer-encoding", "chunked, chunked"}},
       BodyFraming::kChunked,
       0,
       false,
       R"(invalid Transfer-Encoding "chunked, chunked")"},
      {"empty transfer-encoding",
       1,
       200,
       {{"transfer-encoding", ""}},
       BodyFraming::kChunked,
       0,
       false,
       R"(invalid Transfer-Encoding "")"},
      {"a list of empty elements only",
       1,
       200,
       {{"transfer-encoding", " , ,"}},
       BodyFraming::kChunked,
       0,
       false,
       R"(invalid Transfer-Encoding " , ,")"},
      {"invalid content-length",
       1,
       200,
       {{"content-length", "-1"}},
       BodyFraming::kNone,
       0,
       false,
       R"(invalid Content-Length "-1")"},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Http1Head head;
    head.minor = c.minor;
    head.status = c.status;
    head.headers = c.headers;
    const auto choice = choose_framing(head);
    if (c.error) {
      ASSERT_FALSE(choice);
      EXPECT_EQ(choice.error().kind(), ErrorKind::kProtocol);
      EXPECT_EQ(choice.error().text(), *c.error);
      continue;
    }
    ASSERT_TRUE(choice) << choice.error().text();
    EXPECT_EQ(choice->framing, c.framing);
    EXPECT_EQ(choice->length, c.length);
    EXPECT_EQ(choice->forbids_reuse, c.forbids_reuse);
  }
}

}  // namespace
}  // namespace httpc
