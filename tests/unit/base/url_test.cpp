#include "httpc/base/url.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

// The parsed components in one line, absent ones left out, so that a table row shows the whole
// expected result.
std::string fields(const httpc::Url& url) {
  std::string text = "scheme=" + url.scheme;
  if (url.userinfo) {
    text += " userinfo=" + *url.userinfo;
  }
  static constexpr const char* kKindNames[] = {"name", "ipv4", "ipv6"};
  text += " host=" + url.host + "(" + kKindNames[static_cast<int>(url.host_kind)] + ")";
  if (url.port) {
    text += " port=" + std::to_string(*url.port);
  }
  text += " path=" + url.path;
  if (url.query) {
    text += " query=" + *url.query;
  }
  if (url.fragment) {
    text += " fragment=" + *url.fragment;
  }
  return text;
}

struct ParseCase {
  std::string_view input;
  std::string_view expected;
};

TEST(ParseUrl, SplitsComponents) {
  const std::vector<ParseCase> cases = {
      {"http://example.com", "scheme=http host=example.com(name) path="},
      // Scheme and registered name are lower-cased; path, query and fragment are not.
      {"HTTPS://Example.COM:8443/Path?Q=1#Frag",
       "scheme=https host=example.com(name) port=8443 path=/Path query=Q=1 fragment=Frag"},
      {"http://user:pa%20ss@host/", "scheme=http userinfo=user:pa%20ss host=host(name) path=/"},
      // The user information runs to the last '@', as browsers read it.
      {"http://a@b:c@host/", "scheme=http userinfo=a@b:c host=host(name) path=/"},
      {"http://@host/", "scheme=http userinfo= host=host(name) path=/"},
      {"http://192.0.2.1:80/", "scheme=http host=192.0.2.1(ipv4) port=80 path=/"},
      {"http://0.0.0.0/", "scheme=http host=0.0.0.0(ipv4) path=/"},
      // Not a dotted IPv4 address of RFC 3986, so a name.
      {"http://256.1.1.1/", "scheme=http host=256.1.1.1(name) path=/"},
      {"http://1.2.3.04/", "scheme=http host=1.2.3.04(name) path=/"},
      {"http://1.2.3/", "scheme=http host=1.2.3(name) path=/"},
      {"http://[2001:DB8::1]:8080/x", "scheme=http host=2001:db8::1(ipv6) port=8080 path=/x"},
      {"http://[::]/", "scheme=http host=::(ipv6) path=/"},
      {"http://[::ffff:192.0.2.1]/", "scheme=http host=::ffff:192.0.2.1(ipv6) path=/"},
      {"http://[1:2:3:4:5:6:7:8]/", "scheme=http host=1:2:3:4:5:6:7:8(ipv6) path=/"},
      {"http://[1:2:3:4:5:6::8]/", "scheme=http host=1:2:3:4:5:6::8(ipv6) path=/"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", "scheme=http host=1:2:3:4:5:6:1.2.3.4(ipv6) path=/"},
      {"http://[::1]:/", "scheme=http host=::1(ipv6) path=/"},
      // An empty port is no port.
      {"http://host:/p", "scheme=http host=host(name) path=/p"},
      {"http://host:0080/", "scheme=http host=host(name) port=80 path=/"},
      {"http://host:65535/", "scheme=http host=host(name) port=65535 path=/"},
      // Bytes that a server may send raw stay raw; request_target escapes them.
      {"http://host/a b/\xc3\xbc?x y=\"z\"#f g",
       "scheme=http host=host(name) path=/a b/\xc3\xbc query=x y=\"z\" fragment=f g"},
      {"http://host/%41%2f", "scheme=http host=host(name) path=/%41%2f"},
      {"http://b%C3%BCcher.example/", "scheme=http host=b%c3%bccher.example(name) path=/"},
      {"http://B\xc3\x9c"
       "CHER.example/",
       "scheme=http host=b\xc3\x9c"
       "cher.example(name) path=/"},
      {"http://host?q", "scheme=http host=host(name) path= query=q"},
      {"http://host#f", "scheme=http host=host(name) path= fragment=f"},
      {"http://host/?#", "scheme=http host=host(name) path=/ query= fragment="},
      {"http://host/p?q?r/s", "scheme=http host=host(name) path=/p query=q?r/s"},
      {"http://host/#x#y", "scheme=http host=host(name) path=/ fragment=x#y"},
      {"http://host//double", "scheme=http host=host(name) path=//double"},
      {"http://host/a:b@c", "scheme=http host=host(name) path=/a:b@c"},
      // Other schemes may go without a host.
      {"mailto:user@example.com", "scheme=mailto host=(name) path=user@example.com"},
      {"file:///etc/hosts", "scheme=file host=(name) path=/etc/hosts"},
      {"socks5://proxy:1080", "scheme=socks5 host=proxy(name) port=1080 path="},
      {"a+b-c.d:x", "scheme=a+b-c.d host=(name) path=x"},
  };
  for (const ParseCase& c : cases) {
    const httpc::Result<httpc::Url> url = httpc::parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().text();
    EXPECT_EQ(fields(*url), c.expected) << c.input;
  }
}

TEST(ParseUrl, RefusesMalformedUrlsNamingTheProblem) {
  const std::vector<ParseCase> cases = {
      {"http://a/\r\nSet-Cookie: x", "invalid control character in URL"},
      {"http://a/\0b"sv, "invalid control character in URL"},
      {"\thttp://a/", "invalid control character in URL"},
      {"http://a/\x7f", "invalid control character in URL"},
      {"http://a\x1f/", "invalid control character in URL"},
      {"http://a/%zz", "invalid URL escape \"%zz\""},
      {"http://a/%4", "invalid URL escape \"%4\""},
      {"http://a/%", "invalid URL escape \"%\""},
      {"http://a/%4g/x", "invalid URL escape \"%4g\""},
      {"http://a/?q=%g1", "invalid URL escape \"%g1\""},
      {"http://a/#%", "invalid URL escape \"%\""},
      {"http://u%zz@a/", "invalid URL escape \"%zz\""},
      {"http://a%zz/", "invalid URL escape \"%zz\""},
      {"http://a%00b/", "invalid URL escape \"%00\" in host"},
      {"http://a%0Ab/", "invalid URL escape \"%0A\" in host"},
      {"http://a:99999/", "invalid port \":99999\" after host"},
      {"http://a:65536/", "invalid port \":65536\" after host"},
      {"http://a:x/", "invalid port \":x\" after host"},
      {"http://a:-1/", "invalid port \":-1\" after host"},
      {"http://a:80:80/", "invalid port \":80:80\" after host"},
      {"http://a: 80/", "invalid port \": 80\" after host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://[::g]/", "invalid IPv6 address \"[::g]\""},
      {"http://[]/", "invalid IPv6 address \"[]\""},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address \"[1:2:3:4:5:6:7:8:9]\""},
      {"http://[1:2:3:4:5:6:7]/", "invalid IPv6 address \"[1:2:3:4:5:6:7]\""},
      {"http://[1:2:3:4:5:6:7::8]/", "invalid IPv6 address \"[1:2:3:4:5:6:7::8]\""},
      {"http://[1::2::3]/", "invalid IPv6 address \"[1::2::3]\""},
      {"http://[:1::2]/", "invalid IPv6 address \"[:1::2]\""},
      {"http://[12345::]/", "invalid IPv6 address \"[12345::]\""},
      {"http://[::1.2.3]/", "invalid IPv6 address \"[::1.2.3]\""},
      {"http://[1.2.3.4::]/", "invalid IPv6 address \"[1.2.3.4::]\""},
      {"http://[192.0.2.1]/", "invalid IPv6 address \"[192.0.2.1]\""},
      {"http://[fe80::1%25eth0]/", "invalid IPv6 address \"[fe80::1%25eth0]\""},
      {"http://[v1.x]/", "invalid IPv6 address \"[v1.x]\""},
      {"http://[::1/", "missing ']' in host"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"http://a<b/", "invalid character \"<\" in host name"},
      {"http://a\\b/", "invalid character \"\\\\\" in host name"},
      {"http://a]b/", "invalid character \"]\" in host name"},
      {"http://", "missing host"},
      {"http:///path", "missing host"},
      {"http://user@/", "missing host"},
      {"http:foo", "missing host"},
      {"HTTPS://:443/", "missing host"},
      {"", "missing scheme"},
      {"/path", "missing scheme"},
      {"//host/path", "missing scheme"},
      {"://host", "missing scheme"},
      {"1http://host/", "first path segment in URL cannot contain colon"},
      {" http://host/", "first path segment in URL cannot contain colon"},
  };
  for (const ParseCase& c : cases) {
    const httpc::Result<httpc::Url> url = httpc::parse_url(c.input);
    ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << fields(*url);
    EXPECT_EQ(url.error().kind(), httpc::ErrorKind::kInvalidUrl) << c.input;
    EXPECT_EQ(url.error().text(), c.expected) << c.input;
  }
}

TEST(UrlToString, RecomposesWhatParsesBackToTheSameUrl) {
  const std::vector<ParseCase> cases = {
      {"http://example.com", "http://example.com"},
      {"HTTP://User:Pw@Example.COM:8080/A b?Q#F", "http://User:Pw@example.com:8080/A b?Q#F"},
      {"http://host:/p", "http://host/p"},
      {"http://host:0080/", "http://host:80/"},
      {"http://[2001:DB8::1]:8080/x", "http://[2001:db8::1]:8080/x"},
      {"http://192.0.2.1/", "http://192.0.2.1/"},
      {"http://a@b@host/?#", "http://a@b@host/?#"},
      {"http://host//double", "http://host//double"},
      {"http://host/#x#y", "http://host/#x#y"},
      {"mailto:user@example.com", "mailto:user@example.com"},
      {"file:///etc/hosts", "file:/etc/hosts"},
      // A path that begins with "//" keeps an empty authority in front, else it would become one.
      {"foo:////x", "foo:////x"},
      {"foo://", "foo:"},
      {"foo://u@", "foo://u@"},
      {"foo://:1", "foo://:1"},
      {"x:a:b", "x:a:b"},
  };
  for (const ParseCase& c : cases) {
    const httpc::Result<httpc::Url> url = httpc::parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().text();
    EXPECT_EQ(url->to_string(), c.expected) << c.input;
    const httpc::Result<httpc::Url> again = httpc::parse_url(url->to_string());
    ASSERT_TRUE(again.has_value()) << c.input << ": " << again.error().text();
    EXPECT_EQ(*again, *url) << c.input << " became " << fields(*again);
  }
}

TEST(UrlToString, PutsASlashBetweenAuthorityAndARootlessPath) {
  const httpc::Url url{"http",       std::nullopt, "host",       httpc::HostKind::kName,
                       std::nullopt, "p",          std::nullopt, std::nullopt};
  EXPECT_EQ(url.to_string(), "http://host/p");
}

TEST(EffectivePort, FallsBackToTheSchemeDefault) {
  const std::vector<std::pair<std::string_view, std::uint16_t>> cases = {
      {"http://h/", 80},        {"https://h/", 443},   {"socks5://h", 1080}, {"foo://h/", 0},
      {"http://h:8080/", 8080}, {"https://h:80/", 80}, {"http://h:0/", 0},
  };
  for (const auto& [input, port] : cases) {
    const httpc::Result<httpc::Url> url = httpc::parse_url(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->effective_port(), port) << input;
  }
}

struct ResolveCase {
  std::string_view reference;
  std::string_view expected;
};

// Every example of RFC 3986 section 5.4, against its base.
TEST(ResolveReference, GivesTheResultsOfRfc3986Examples) {
  const std::vector<ResolveCase> cases = {
      // Normal examples (5.4.1).
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples (5.4.2).
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      // The backward-compatible reading that RFC 3986 allows: the strict one, "http:g", would be
      // an http URL without a host.
      {"http:g", "http://a/b/c/g"},
  };
  const httpc::Result<httpc::Url> base = httpc::parse_url("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  for (const ResolveCase& c : cases) {
    const httpc::Result<httpc::Url> resolved = httpc::resolve_reference(*base, c.reference);
    ASSERT_TRUE(resolved.has_value()) << c.reference << ": " << resolved.error().text();
    EXPECT_EQ(resolved->to_string(), c.expected) << c.reference;
  }
}

TEST(ResolveReference, FollowsLocationsThatServersSend) {
  struct Case {
    std::string_view base;
    std::string_view location;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"https://a/b", "https://Other.EXAMPLE:8443/x", "https://other.example:8443/x"},
      {"https://a/b", "//other/x", "https://other/x"},
      {"https://a/b", "HTTP://A/./b/../c", "http://a/c"},
      {"https://a:8443/b/c", "d", "https://a:8443/b/d"},
      {"https://u:p@a/b", "/c", "https://u:p@a/c"},
      // A reference with an authority of its own takes nothing of the base's: no credentials
      // travel to another host.
      {"https://u:p@a/b", "//other/x", "https://other/x"},
      {"https://u:p@a/b", "//v@other/x", "https://v@other/x"},
      {"https://u:p@a/b", "https://other/x", "https://other/x"},
      {"https://a", "g", "https://a/g"},
      {"https://a", "?q", "https://a?q"},
      {"https://a/p?q", "#f", "https://a/p?q#f"},
      // The fragment of the base is not inherited.
      {"https://a/p#f", "", "https://a/p"},
      {"https://a/p", "/a b/\xc3\xbc?x y", "https://a/a b/\xc3\xbc?x y"},
      {"https://a/p", "http://[::1]:8080", "http://[::1]:8080"},
      {"https://a/b/c", "/..//x", "https://a//x"},
      {"https://a/b/c", "../../../x/./y/..", "https://a/x/"},
  };
  for (const Case& c : cases) {
    const httpc::Result<httpc::Url> base = httpc::parse_url(c.base);
    ASSERT_TRUE(base.has_value()) << c.base;
    const httpc::Result<httpc::Url> resolved = httpc::resolve_reference(*base, c.location);
    ASSERT_TRUE(resolved.has_value()) << c.location << ": " << resolved.error().text();
    EXPECT_EQ(resolved->to_string(), c.expected) << c.base << " + " << c.location;
  }
}

TEST(ResolveReference, RefusesReferencesThatDoNotParse) {
  const std::vector<ParseCase> cases = {
      {"/a\r\nb", "invalid control character in URL"},
      {"/%zz", "invalid URL escape \"%zz\""},
      {"?%4", "invalid URL escape \"%4\""},
      {"//a:99999/", "invalid port \":99999\" after host"},
      {"//[::g]/", "invalid IPv6 address \"[::g]\""},
      {"//[::1", "missing ']' in host"},
      {"https:g", "missing host"},
      {"///x", "missing host"},
      {"http://", "missing host"},
      {":x", "missing scheme"},
      {"1a:b", "first path segment in URL cannot contain colon"},
  };
  const httpc::Result<httpc::Url> base = httpc::parse_url("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  for (const ParseCase& c : cases) {
    const httpc::Result<httpc::Url> resolved = httpc::resolve_reference(*base, c.input);
    ASSERT_FALSE(resolved.has_value()) << c.input << " resolved to " << resolved->to_string();
    EXPECT_EQ(resolved.error().kind(), httpc::ErrorKind::kInvalidUrl) << c.input;
    EXPECT_EQ(resolved.error().text(), c.expected) << c.input;
  }
}

}  // namespace
