#include "httpc/base/text.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

struct TextCase {
  std::string_view input;
  std::string_view expected;
};

TEST(Quote, EscapesWhatDoesNotPrint) {
  const std::vector<TextCase> cases = {
      {"", R"("")"},
      {"https://example.com/a b", R"("https://example.com/a b")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\0\x01\x1f\x7f"sv, R"("\x00\x01\x1f\x7f")"},
      // Printable UTF-8 stays as it is.
      {"b\xc3\xbc"
       "cher \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"b\xc3\xbc"
       "cher \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Spaces other than ASCII's, format and control characters, private use and unassigned.
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Invalid UTF-8 byte by byte: stray continuation, truncated, overlong, surrogate, too large.
      {"\x80", R"("\x80")"},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xe2\x82z", R"("\xe2\x82z")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // C1 controls: CSI (U+009B) would start a terminal escape sequence as ESC [ does.
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\x9b"
       "31m",
       R"("\u009b31m")"},
      {"\xc2\x9f", R"("\u009f")"},
      // Bidirectional embeddings, overrides, isolates and marks, which reorder what follows.
      {"\xe2\x80\xaa", R"("\u202a")"},
      {"abc\xe2\x80\xae"
       "fed",
       R"("abc\u202efed")"},
      {"\xe2\x81\xa6", R"("\u2066")"},
      {"\xe2\x81\xa9", R"("\u2069")"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", R"("\u200e\u200f\u061c")"},
      // A reason phrase built to take over a terminal: a title, a clear, DEL, CSI, an override.
      {"Forbidden \x1b]0;owned\x07\x1b[2J\x7f\xc2\x9b"
       "31m\xe2\x80\xae",
       R"("Forbidden \x1b]0;owned\a\x1b[2J\x7f\u009b31m\u202e")"},
      // A NUL does not end the text.
      {"example.com\0.evil.test"sv, R"("example.com\x00.evil.test")"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(httpc::quote(c.input), c.expected) << c.expected;
  }
}

TEST(QuoteStart, CutsAfterTheGivenBytesAsShown) {
  EXPECT_EQ(httpc::quote_start("abc", 3), R"("abc")");
  EXPECT_EQ(httpc::quote_start("abcd", 3), R"("abc"...)");
  EXPECT_EQ(httpc::quote_start("", 0), R"("")");
  EXPECT_EQ(httpc::quote_start("a", 0), R"(""...)");
  // A cut falls between characters, never inside one or inside its escape.
  EXPECT_EQ(httpc::quote_start("a\xe2\x82\xac", 3), R"("a"...)");
  EXPECT_EQ(httpc::quote_start("a\xe2\x82\xac", 4), "\"a\xe2\x82\xac\"");
  // An escape counts at its shown length: bytes a terminal cannot show take four each.
  EXPECT_EQ(httpc::quote_start(std::string(1000, '\xff'), 10), R"("\xff\xff"...)");
  EXPECT_EQ(httpc::quote_start("\"\"\"", 5), R"("\"\""...)");
}

// A text of any length, quoted by a caller that names no limit, stays short; so does the
// work, which must not grow with the text.
TEST(Quote, ShowsAtMostTheDefaultLimit) {
  const std::string digits(200000, '9');
  EXPECT_EQ(httpc::quote(digits), "\"" + digits.substr(0, httpc::kMaxQuotedBytes) + "\"...");
  EXPECT_EQ(httpc::quote(digits.substr(0, httpc::kMaxQuotedBytes)),
            "\"" + digits.substr(0, httpc::kMaxQuotedBytes) + "\"");
  EXPECT_EQ(httpc::escaped(digits), digits.substr(0, httpc::kMaxQuotedBytes) + "...");
  EXPECT_EQ(httpc::escaped("a\nbc", 3), R"(a\n...)");
  EXPECT_EQ(httpc::escaped("a\nb", 4), R"(a\nb)");
}

TEST(Escaped, EscapesAsQuoteDoesWithoutTheQuotes) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"Proxy Authentication Required", "Proxy Authentication Required"},
      {"say \"no\"", "say \"no\""},
      {"a\\b", R"(a\\b)"},
      {"\x1b[2J\x7f\xc2\x9b\xe2\x80\xae\xff\n"sv, R"(\x1b[2J\x7f\u009b\u202e\xff\n)"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(httpc::escaped(c.input), c.expected) << c.expected;
  }
}

TEST(Base64, EncodesWithPadding) {
  // The test vectors of RFC 4648 section 10, and bytes from the top of the alphabet.
  const std::vector<TextCase> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"user:pass", "dXNlcjpwYXNz"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(httpc::base64(c.input), c.expected) << c.input;
  }
}

TEST(HostPort, BracketsOnlyAnIpv6Address) {
  struct Case {
    std::string_view host;
    std::uint16_t port;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"example.com", 443, "example.com:443"},
      {"192.0.2.1", 80, "192.0.2.1:80"},
      {"::1", 443, "[::1]:443"},
      {"2001:db8::7", 65535, "[2001:db8::7]:65535"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(httpc::host_port(c.host, c.port), c.expected);
  }
}

}  // namespace
