#include "httpc/client/redirect.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace httpc {
namespace {

Url url(std::string_view text) {
  auto parsed = parse_url(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Url{});
}

TEST(NextRedirectStep, StatusAndLocationDecideTheStep) {
  struct Case {
    int status;
    std::optional<std::string> location;
    // The resolved target, "final", or "error: <text>".
    std::string expected;
  };
  const std::vector<Case> cases = {
      {200, "/ignored", "final"},
      {301, "/a", "https://example.com/a"},
      {302, "b?x=1", "https://example.com/dir/b?x=1"},
      {303, "//other.example/c", "https://other.example/c"},
      {307, "http://plain.example/", "http://plain.example/"},
      {308, "/d#frag", "https://example.com/d#frag"},
      // 307 and 308 without a Location end the chain as the final response.
      {307, std::nullopt, "final"},
      {308, "", "final"},
      {301, std::nullopt, "error: 301 response missing Location header"},
      {303, "", "error: 303 response missing Location header"},
      // Statuses that look like redirects but are never followed.
      {300, "/a", "final"},
      {304, "/a", "final"},
      {305, "/a", "final"},
      {306, "/a", "final"},
      {302, "http://exa mple.com/\x01",
       "error: failed to parse Location header \"http://exa mple.com/\\x01\": "},
      {302, "https://user:secret@example.com:x/",
       "error: failed to parse Location header \"https://user:***@example.com:x/\": "},
      // The cause comes from the Location with its password hidden: the parser saw a port.
      {302, "https://user:s3cr3t/more@example.com/",
       "error: failed to parse Location header \"https://user:***@example.com/\": invalid user "
       "information"},
      {302, "https://user:s3cr3t/more@example.com:x/",
       "error: failed to parse Location header \"https://user:***@example.com:x/\": invalid port "
       "\":x\" after host"},
  };
  const Url current = url("https://example.com/dir/page");
  for (const Case& c : cases) {
    auto step = next_redirect_step(c.status, c.location, current);
    std::string got;
    if (!step) {
      got = "error: " + step.error().text();
    } else if (std::holds_alternative<FinalResponse>(*step)) {
      got = "final";
    } else {
      got = std::get<FollowRedirect>(*step).target.to_string();
    }
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.status << " got " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.status;
    }
  }
}

TEST(RefererFor, IsTheUrlAsRequestedAndNeverGoesFromHttpsToHttp) {
  struct Case {
    std::string previous;
    std::string next;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a?q#f", "https://example.com/b", "https://example.com/a?q"},
      {"https://user:pw@example.com/a", "https://other.example/", "https://example.com/a"},
      {"http://example.com/a", "https://example.com/b", "http://example.com/a"},
      {"https://example.com/a", "http://example.com/b", std::nullopt},
      {"https://example.com/a b/caf\xc3\xa9?q=1 2", "https://example.com/",
       "https://example.com/a%20b/caf%C3%A9?q=1%202"},
      {"https://B\xc3\xbc\x63her.example/", "https://example.com/",
       "https://xn--bcher-kva.example/"},
      {"https://example.com:443", "https://example.com/", "https://example.com/"},
      {"http://example.com:80/x", "https://example.com/", "http://example.com/x"},
      {"https://example.com:8443/x", "https://example.com/", "https://example.com:8443/x"},
      {"https://u:p@[::1]:8443/x#f", "https://example.com/", "https://[::1]:8443/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(referer_for(url(c.previous), url(c.next)), c.expected) << c.previous;
  }
}

TEST(RedactLocationAsWritten, HidesOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/relative/path", "/relative/path"},
      {"https://example.com/x", "https://example.com/x"},
      {"https://user@example.com/x", "https://user@example.com/x"},
      {"https://user:secret@example.com/x?a@b", "https://user:***@example.com/x?a@b"},
      {"//u:p@h", "//u:***@h"},
      {"HTTPS://u:p:q@h/", "HTTPS://u:***@h/"},
      // A '/', '?' or '#' in the password ends the authority: the "port" may be a password.
      {"https://user:s3cr3t/more@example.com/", "https://user:***@example.com/"},
      {"//user:pa?ss@example.com/x", "//user:***@example.com/x"},
      {"https://user:pa#ss@x@example.com", "https://user:***@example.com"},
      {"https://user:pa/ss@x@example.com/?to=a@b", "https://user:***@b"},
      // A port that is a number, or no '@' after it, is no password.
      {"https://example.com:8443/users/@bob", "https://example.com:8443/users/@bob"},
      {"https://example.com:port/x", "https://example.com:port/x"},
      {"https://[::1]:x/@y", "https://[::1]:x/@y"},
      {"/a@b//c:d/e", "/a@b//c:d/e"},
  };
  for (const auto& [location, expected] : cases) {
    EXPECT_EQ(redact_location_as_written(location), expected);
  }
}

}  // namespace
}  // namespace httpc
