#include "httpc/base/url.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

httpc::Url parsed(std::string_view text) {
  httpc::Result<httpc::Url> url = httpc::parse_url(text);
  EXPECT_TRUE(url.has_value()) << text << ": " << url.error().text();
  return url.value_or(httpc::Url{});
}

struct TextCase {
  std::string_view input;
  std::string_view expected;
};

TEST(Redacted, HidesOnlyThePassword) {
  const std::vector<TextCase> cases = {
      {"http://user:secret@host/p?q#f", "http://user:***@host/p?q#f"},
      {"http://user:@host/", "http://user:***@host/"},
      {"http://user:a:b@host/", "http://user:***@host/"},
      {"http://user@host/", "http://user@host/"},
      {"http://host/", "http://host/"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(httpc::redacted(parsed(c.input)), c.expected) << c.input;
  }
}

TEST(WithoutCredentials, LeavesOutUserInformationAndFragment) {
  const std::vector<TextCase> cases = {
      {"https://user:pw@host:8443/p?q#frag", "https://host:8443/p?q"},
      {"https://user@host/#", "https://host/"},
      {"https://host", "https://host"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(httpc::without_credentials(parsed(c.input)), c.expected) << c.input;
  }
}

TEST(RequestTarget, EscapesWhatMayNotStandInARequestLine) {
  const std::vector<TextCase> cases = {
      {"http://h", "/"},
      {"http://h?q", "/?q"},
      {"http://h/?", "/?"},
      {"http://h/a b", "/a%20b"},
      {"http://h/b\xc3\xbc"
       "cher",
       "/b%C3%BCcher"},
      {"http://h/p?q=a b&r=\xc3\xbc", "/p?q=a%20b&r=%C3%BC"},
      {"http://h/p#frag", "/p"},
      {"http://h/p?q#frag", "/p?q"},
      {"http://h/%41%2f?%20", "/%41%2f?%20"},
      {"http://h/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"http://h/a?b?c/d", "/a?b?c/d"},
      {"http://h/[x]:@!$&'()*+,;=~-._", "/[x]:@!$&'()*+,;=~-._"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(httpc::request_target(parsed(c.input)), c.expected) << c.input;
  }
}

TEST(RequestTarget, EscapesBytesThatAUrlBuiltInCodeMayHold) {
  const httpc::Url url{"http",       std::nullopt,     "h", httpc::HostKind::kName,
                       std::nullopt, "a#b%zz%4\n\x7f", "%", std::nullopt};
  EXPECT_EQ(httpc::request_target(url), "/a%23b%25zz%254%0A%7F?%25");
}

TEST(WireHost, GivesTheAsciiFormOfTheHost) {
  const std::vector<TextCase> cases = {
      {"http://Example.COM/", "example.com"},
      {"http://example.com./", "example.com."},
      {"http://b\xc3\xbc"
       "cher.example/",
       "xn--bcher-kva.example"},
      {"http://B\xc3\x9c"
       "CHER.example/",
       "xn--bcher-kva.example"},
      {"http://b%C3%BCcher.example/", "xn--bcher-kva.example"},
      {"http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      // Non-transitional processing keeps the sharp s, as current browsers do.
      {"http://fa\xc3\x9f.de/", "xn--fa-hia.de"},
      // A joiner only the transitional mapping accepts (it drops it).
      {"http://a\xe2\x80\x8d"
       "b.example/",
       "ab.example"},
      {"http://192.0.2.1:8080/", "192.0.2.1"},
      {"http://[2001:DB8::1]/", "2001:db8::1"},
  };
  for (const TextCase& c : cases) {
    const httpc::Result<std::string> host = httpc::wire_host(parsed(c.input));
    ASSERT_TRUE(host.has_value()) << c.input << ": " << host.error().text();
    EXPECT_EQ(*host, c.expected) << c.input;
  }
}

TEST(WireHost, RefusesNamesWithoutAnAsciiForm) {
  const std::vector<TextCase> cases = {
      {"http://\xef\xbf\xbd.example/",
       "invalid host name \"\xef\xbf\xbd.example\": string contains a disallowed character"},
      {"http://\xcc\x88"
       "a.example/",
       "invalid host name \"\xcc\x88"
       "a.example\": string contains a forbidden leading "
       "combining character"},
      {"http://a%2Fb.example/", "invalid host name \"a%2fb.example\": character \"/\" not allowed"},
      {"http://a%40b/", "invalid host name \"a%40b\": character \"@\" not allowed"},
  };
  for (const TextCase& c : cases) {
    const httpc::Result<std::string> host = httpc::wire_host(parsed(c.input));
    ASSERT_FALSE(host.has_value()) << c.input << " gave " << *host;
    EXPECT_EQ(host.error().kind(), httpc::ErrorKind::kInvalidUrl);
    EXPECT_EQ(host.error().text(), c.expected) << c.input;
  }
}

TEST(Authority, NamesThePortOnlyWhenItIsNotTheDefault) {
  const std::vector<TextCase> cases = {
      {"http://host/", "host"},
      {"http://host:80/", "host"},
      {"http://host:8080/", "host:8080"},
      {"https://host:443/", "host"},
      {"https://host:80/", "host:80"},
      {"https://user:pw@Host.Example/", "host.example"},
      {"http://[::1]/", "[::1]"},
      {"http://[::1]:8080/", "[::1]:8080"},
      {"https://[::1]:443/", "[::1]"},
      {"http://192.0.2.1:81/", "192.0.2.1:81"},
      {"https://b\xc3\xbc"
       "cher.example:8443/",
       "xn--bcher-kva.example:8443"},
      {"foo://host:1/", "host:1"},
  };
  for (const TextCase& c : cases) {
    const httpc::Result<std::string> authority = httpc::authority(parsed(c.input));
    ASSERT_TRUE(authority.has_value()) << c.input << ": " << authority.error().text();
    EXPECT_EQ(*authority, c.expected) << c.input;
  }
  const httpc::Result<std::string> refused = httpc::authority(parsed("http://\xef\xbf\xbd/"));
  EXPECT_FALSE(refused.has_value());
}

TEST(Credentials, SplitsAtTheFirstColonAndDecodes) {
  EXPECT_FALSE(httpc::credentials(parsed("http://host/")).has_value());
  struct Case {
    std::string_view input;
    std::string_view user;
    std::string_view password;
  };
  const std::vector<Case> cases = {
      {"http://user@host/", "user", ""},
      {"http://user:@host/", "user", ""},
      {"http://@host/", "", ""},
      {"http://user:pass@host/", "user", "pass"},
      {"http://u%40x:p%3Aq:r@host/", "u@x", "p:q:r"},
  };
  for (const Case& c : cases) {
    const std::optional<httpc::Credentials> credentials = httpc::credentials(parsed(c.input));
    ASSERT_TRUE(credentials.has_value()) << c.input;
    EXPECT_EQ(credentials->user, c.user) << c.input;
    EXPECT_EQ(credentials->password, c.password) << c.input;
  }
}

TEST(Credentials, KeepsAnInvalidEscapeOfAUrlBuiltInCode) {
  httpc::Url url;
  url.userinfo = "u%zz:p%4";
  const std::optional<httpc::Credentials> credentials = httpc::credentials(url);
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->user, "u%zz");
  EXPECT_EQ(credentials->password, "p%4");
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  const std::vector<TextCase> cases = {
      {"%41%62", "Ab"}, {"%c3%BC", "\xc3\xbc"}, {"%00"sv, "\0"sv}, {"%zz%4%", "%zz%4%"},
      {"%%41", "%A"},   {"a+b", "a+b"},         {"", ""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(httpc::percent_decode(c.input), c.expected) << c.input;
  }
}

}  // namespace
