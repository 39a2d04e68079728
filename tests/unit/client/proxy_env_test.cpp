#include "httpc/client/proxy_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace httpc {
namespace {

using Kind = ProxyChoice::Kind;

Url url_of(std::string_view text) {
  Result<Url> url = parse_url(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(Url{});
}

// choose_proxy() for the target URL `target`.
Result<ProxyChoice> choose(const Environment& environment, std::string_view target) {
  const Url url = url_of(target);
  return choose_proxy(environment, url, host_of(url).value_or(Host{}));
}

// The proxy chosen, as "direct" or the proxy URL recomposed; or the error text.
std::string outcome(const Environment& environment, std::string_view target) {
  const Result<ProxyChoice> choice = choose(environment, target);
  if (!choice) {
    return "error: " + choice.error().text();
  }
  return choice->kind == Kind::kDirect ? "direct" : choice->proxy.to_string();
}

TEST(ChooseProxy, VariablePrecedence) {
  struct Case {
    const char* what;
    Environment environment;
    std::string_view target;
    std::string_view expected;
  };
  const Case cases[] = {
      {"nothing set", {}, "https://example.com/", "direct"},
      {"upper case",
       {.https_proxy_upper = "http://upper:1"},
       "https://example.com/",
       "http://upper:1"},
      {"lower case",
       {.https_proxy_lower = "http://lower:1"},
       "https://example.com/",
       "http://lower:1"},
      {"upper wins over lower",
       {.https_proxy_upper = "http://upper:1", .https_proxy_lower = "http://lower:1"},
       "https://example.com/",
       "http://upper:1"},
      {"empty upper falls back to lower",
       {.https_proxy_upper = "", .https_proxy_lower = "http://lower:1"},
       "https://example.com/",
       "http://lower:1"},
      {"https target never uses the http variables",
       {.http_proxy_upper = "http://plain:1", .http_proxy_lower = "http://plain:2"},
       "https://example.com/",
       "direct"},
      {"http target never uses the https variables",
       {.https_proxy_upper = "http://secure:1"},
       "http://example.com/",
       "direct"},
      {"http target, upper",
       {.http_proxy_upper = "http://upper:1", .http_proxy_lower = "x:2"},
       "http://example.com/",
       "http://upper:1"},
      {"http target, lower",
       {.http_proxy_lower = "http://lower:1"},
       "http://example.com/",
       "http://lower:1"},
      {"other schemes go direct",
       {.https_proxy_upper = "http://p:1", .http_proxy_upper = "http://p:1"},
       "ftp://example.com/",
       "direct"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.environment, c.target), c.expected) << c.what;
  }
}

TEST(ChooseProxy, DirectTargets) {
  struct Case {
    const char* what;
    Environment environment;
    std::string_view target;
    std::string_view expected;
  };
  const Environment proxied = {.https_proxy_upper = "http://proxy:3128",
                               .http_proxy_upper = "http://proxy:3128"};
  Environment no_proxy_upper = proxied;
  no_proxy_upper.no_proxy_upper = "example.com";
  Environment no_proxy_lower = proxied;
  no_proxy_lower.no_proxy_lower = "example.com";
  Environment both = proxied;
  both.no_proxy_upper = "other.org";
  both.no_proxy_lower = "example.com";
  const Case cases[] = {
      {"localhost", proxied, "https://localhost/", "direct"},
      {"localhost over http", proxied, "http://LocalHost:8080/", "direct"},
      {"loopback v4", proxied, "https://127.0.0.2/", "direct"},
      {"loopback v6", proxied, "https://[::1]:8443/", "direct"},
      {"a name is not resolved", proxied, "https://localhost.example/", "http://proxy:3128"},
      {"localhost escaped", proxied, "https://%6Cocalhost/", "direct"},
      {"loopback in the resolver's short form", proxied, "https://127.1/", "direct"},
      {"NO_PROXY", no_proxy_upper, "https://www.example.com/", "direct"},
      {"no_proxy", no_proxy_lower, "https://www.example.com/", "direct"},
      {"NO_PROXY for an http target", no_proxy_upper, "http://example.com/", "direct"},
      {"NO_PROXY not matching", no_proxy_upper, "https://example.org/", "http://proxy:3128"},
      // A set NO_PROXY hides no_proxy entirely.
      {"NO_PROXY wins over no_proxy", both, "https://example.com/", "http://proxy:3128"},
      {"NO_PROXY wins, its own entry", both, "https://other.org/", "direct"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.environment, c.target), c.expected) << c.what;
  }
}

TEST(ChooseProxy, ProxyValues) {
  struct Case {
    std::string_view value;
    Kind kind;
    std::string_view scheme;
    std::string_view host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", Kind::kHttp, "http", "proxy.example", 3128},
      {"http://proxy.example", Kind::kHttp, "http", "proxy.example", 80},
      {"http://proxy.example/", Kind::kHttp, "http", "proxy.example", 80},
      {"HTTP://Proxy.Example", Kind::kHttp, "http", "proxy.example", 80},
      {"https://proxy.example", Kind::kHttps, "https", "proxy.example", 443},
      {"https://proxy.example:8443", Kind::kHttps, "https", "proxy.example", 8443},
      {"socks5://proxy.example", Kind::kSocks5, "socks5", "proxy.example", 1080},
      {"socks5h://proxy.example:9050", Kind::kSocks5, "socks5", "proxy.example", 9050},
      {"socks5h://proxy.example", Kind::kSocks5, "socks5", "proxy.example", 1080},
      // Without a scheme the value is an http proxy's host and port.
      {"proxy.example:3128", Kind::kHttp, "http", "proxy.example", 3128},
      {"proxy.example", Kind::kHttp, "http", "proxy.example", 80},
      {"10.1.2.3:3128", Kind::kHttp, "http", "10.1.2.3", 3128},
      {"[2001:db8::7]:3128", Kind::kHttp, "http", "2001:db8::7", 3128},
      {"user:secret@proxy.example:3128", Kind::kHttp, "http", "proxy.example", 3128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Result<ProxyChoice> choice =
        choose({.https_proxy_upper = std::string(c.value)}, "https://example.com/");
    ASSERT_TRUE(choice.has_value()) << choice.error().text();
    EXPECT_EQ(choice->kind, c.kind);
    EXPECT_EQ(choice->proxy.scheme, c.scheme);
    EXPECT_EQ(choice->proxy.host, c.host);
    EXPECT_EQ(choice->proxy.effective_port(), c.port);
  }
}

TEST(ChooseProxy, CredentialsStayInTheProxyUrl) {
  const Result<ProxyChoice> choice = choose(
      {.https_proxy_upper = "http://user:p%40ss@proxy.example:3128"}, "https://example.com/");
  ASSERT_TRUE(choice.has_value());
  const std::optional<Credentials> user = credentials(choice->proxy);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->user, "user");
  EXPECT_EQ(user->password, "p@ss");
}

TEST(ChooseProxy, InvalidValuesNameTheValueWithoutItsPassword) {
  struct Case {
    std::string_view value;
    std::string_view expected;
  };
  const Case cases[] = {
      {"ftp://proxy.example:21",
       R"(invalid proxy address "ftp://proxy.example:21": unsupported proxy scheme "ftp")"},
      {"socks4://proxy.example",
       R"(invalid proxy address "socks4://proxy.example": unsupported proxy scheme "socks4")"},
      {"proxy.example:port",
       R"(invalid proxy address "proxy.example:port": invalid port ":port" after host)"},
      {"http://user:hunter2@proxy.example:port",
       R"(invalid proxy address "http://user:***@proxy.example:port": invalid port ":port" after host)"},
      {"user:hunter2@proxy.example:99999",
       R"(invalid proxy address "user:***@proxy.example:99999": invalid port ":99999" after host)"},
      {"http://", R"(invalid proxy address "http://": missing host)"},
      {"http://user:hunter2@", R"(invalid proxy address "http://user:***@": missing host)"},
      // A '/' in the password ends the authority early; the cause must not quote what precedes.
      {"http://user:hun/ter2@proxy:port",
       R"(invalid proxy address "http://user:***@proxy:port": invalid port ":port" after host)"},
      {"http://%C2%AD:3128",
       R"(invalid proxy address "http://%C2%AD:3128": invalid host name "%c2%ad": maps to an empty name)"},
      // The password itself is what fails to parse.
      {"http://user:hunter2%zz@proxy:3128",
       R"(invalid proxy address "http://user:***@proxy:3128": invalid user information)"},
  };
  for (const Case& c : cases) {
    for (bool https_target : {true, false}) {
      Environment environment;
      (https_target ? environment.https_proxy_lower : environment.http_proxy_lower) = c.value;
      const Result<ProxyChoice> choice =
          choose(environment, https_target ? "https://example.com/" : "http://a.b/");
      ASSERT_FALSE(choice.has_value()) << c.value;
      EXPECT_EQ(choice.error().kind(), ErrorKind::kProxy);
      EXPECT_EQ(choice.error().text(), c.expected);
      EXPECT_EQ(choice.error().text().find("hunter2"), std::string::npos);
    }
  }
}

TEST(ChooseProxy, InvalidValuesNeverLeakThePassword) {
  // Whatever the parser complains about, the password is not shown.
  const std::string_view values[] = {
      "http://user:hunter2@proxy example:3128",
      "http://user:hunter2@[::g]:3128",
      "user:hunter2@proxy\x01.example",
      "http://user:hun/ter2@proxy:port",
      "http://user:hunter2@@proxy:port",
      // A "://" after the user information is no scheme's.
      "user:hunter2@proxy/x://y",
      "user:hunter2@proxy?next=http://y",
  };
  for (std::string_view value : values) {
    const Result<ProxyChoice> choice =
        choose({.https_proxy_upper = std::string(value)}, "https://example.com/");
    ASSERT_FALSE(choice.has_value()) << value;
    EXPECT_EQ(choice.error().text().find("hunter2"), std::string::npos) << choice.error().text();
    EXPECT_EQ(choice.error().text().find("hun"), std::string::npos) << choice.error().text();
  }
}

TEST(ChooseProxy, GatewayInterfaceRefusesHttpProxyForHttpTargets) {
  const Environment cgi = {.https_proxy_upper = "http://secure-proxy:1",
                           .http_proxy_upper = "http://user:hunter2@evil:1",
                           .no_proxy_upper = "internal.example",
                           .request_method = "GET"};
  const Result<ProxyChoice> refused = choose(cgi, "http://example.com/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kRefused);
  EXPECT_EQ(refused.error().text(),
            R"(refusing to use HTTP_PROXY value "http://user:***@evil:1" while REQUEST_METHOD is )"
            R"(set (under CGI, a request's Proxy header arrives as HTTP_PROXY))");

  Environment lower = cgi;
  lower.http_proxy_upper.clear();
  lower.http_proxy_lower = "http://evil:1";
  const Result<ProxyChoice> refused_lower = choose(lower, "http://example.com/");
  ASSERT_FALSE(refused_lower.has_value());
  EXPECT_EQ(refused_lower.error().kind(), ErrorKind::kRefused);
  EXPECT_TRUE(refused_lower.error().text().starts_with(
      R"(refusing to use http_proxy value "http://evil:1")"));

  // What needs no http proxy is not refused.
  EXPECT_EQ(outcome(cgi, "https://example.com/"), "http://secure-proxy:1");
  EXPECT_EQ(outcome(cgi, "http://localhost/"), "direct");
  EXPECT_EQ(outcome(cgi, "http://internal.example/"), "direct");
  Environment no_http_proxy = cgi;
  no_http_proxy.http_proxy_upper.clear();
  EXPECT_EQ(outcome(no_http_proxy, "http://example.com/"), "direct");
}

}  // namespace
}  // namespace httpc
