#include "httpc/client/no_proxy.h"

#include <gtest/gtest.h>

#include <span>
#include <string_view>

namespace httpc {
namespace {

Url url_of(std::string_view text) {
  Result<Url> url = parse_url(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(Url{});
}

Host host_of_url(std::string_view text) {
  Result<Host> host = host_of(url_of(text));
  EXPECT_TRUE(host.has_value()) << text;
  return host.value_or(Host{});
}

struct MatchCase {
  std::string_view no_proxy;
  std::string_view target;
  bool matches;
};

void check_table(std::span<const MatchCase> cases) {
  for (const MatchCase& c : cases) {
    EXPECT_EQ(
        no_proxy_matches(c.no_proxy, host_of_url(c.target), url_of(c.target).effective_port()),
        c.matches)
        << "NO_PROXY=\"" << c.no_proxy << "\" target " << c.target;
  }
}

TEST(NoProxyMatches, Names) {
  const MatchCase cases[] = {
      {"example.com", "https://example.com/", true},
      {"example.com", "https://a.example.com/", true},
      {"example.com", "https://a.b.example.com/", true},
      {".example.com", "https://example.com/", true},
      {".example.com", "https://a.example.com/", true},
      {"*.example.com", "https://a.example.com/", true},
      {"*.example.com", "https://example.com/", true},
      // A suffix that is not a whole label is no subdomain.
      {"example.com", "https://badexample.com/", false},
      {".example.com", "https://badexample.com/", false},
      {"example.com", "https://example.com.evil.net/", false},
      {"a.example.com", "https://example.com/", false},
      {"example.co", "https://example.com/", false},
      // Case does not matter, and neither does a trailing dot on either side.
      {"EXAMPLE.Com", "https://www.Example.COM/", true},
      {"example.com.", "https://example.com/", true},
      {"example.com", "https://www.example.com./", true},
      // A name entry never matches an IP literal, however it is written.
      {"1.2.3.4.example", "https://1.2.3.4/", false},
      {"localhost", "https://127.0.0.1/", false},
      // A name written in Unicode also matches its ASCII form.
      {"xn--bcher-kva.example",
       "https://b\xc3\xbc"
       "cher.example/",
       true},
      // ... and an entry in Unicode is compared in its ASCII form too.
      {"B\xc3\xbc"
       "cher.example",
       "https://xn--bcher-kva.example/", true},
      {"*.b\xc3\xbc"
       "cher.example:443",
       "https://www.b%C3%BCcher.example/", true},
      {"\xef\xbf\xbd.example", "https://xn--bcher-kva.example/", false},
      // The host is compared as it is used, however the URL spells it.
      {"example.com", "https://%65xample.com/", true},
  };
  check_table(cases);
}

TEST(NoProxyMatches, ListSyntax) {
  const MatchCase cases[] = {
      {"", "https://example.com/", false},
      {"*", "https://example.com/", true},
      {"*", "https://[::1]:8443/", true},
      {" * ", "https://example.com/", true},
      // "*" counts only alone, not inside a list entry.
      {"*example.com", "https://a.example.com/", false},
      {"other.org, example.com", "https://example.com/", true},
      {"other.org,\texample.com ,", "https://www.example.com/", true},
      {",,, ,example.com", "https://example.com/", true},
      {",", "https://example.com/", false},
      {".", "https://example.com/", false},
      {"other.org", "https://example.com/", false},
      // A malformed entry is skipped; the ones after it still count.
      {"[::1, example.com", "https://example.com/", true},
      {"example.com:http, other.org", "https://example.com/", false},
  };
  check_table(cases);
}

TEST(NoProxyMatches, Ports) {
  const MatchCase cases[] = {
      {"example.com:8443", "https://example.com:8443/", true},
      {"example.com:8443", "https://example.com/", false},
      {"example.com:8443", "https://a.example.com:8443/", true},
      // The target's port is its effective one.
      {"example.com:443", "https://example.com/", true},
      {"example.com:80", "http://example.com/", true},
      {"example.com:80", "https://example.com/", false},
      {"10.0.0.1:80", "http://10.0.0.1/", true},
      {"10.0.0.1:80", "http://10.0.0.1:8080/", false},
      {"[::1]:443", "https://[::1]/", true},
      {"[::1]:443", "https://[::1]:444/", false},
      {"[2001:db8::1]:8080", "http://[2001:db8::1]:8080/", true},
      {"example.com:65536", "https://example.com/", false},
      {"example.com:", "https://example.com/", false},
  };
  check_table(cases);
}

TEST(NoProxyMatches, Addresses) {
  const MatchCase cases[] = {
      {"10.0.0.1", "https://10.0.0.1/", true},
      {"10.0.0.1", "https://10.0.0.2/", false},
      {"10.0.0.1", "https://10.0.0.10/", false},
      {"::1", "https://[::1]/", true},
      {"[::1]", "https://[::1]/", true},
      // Addresses are compared by value, not by spelling.
      {"2001:DB8:0:0::1", "https://[2001:db8::1]/", true},
      {"[2001:db8::0:1]", "https://[2001:db8::1]/", true},
      {"2001:db8::1", "https://[2001:db8::2]/", false},
      // An address entry never matches a name, even one that looks like it.
      {"10.0.0.1", "https://10.0.0.1.example/", false},
      // ... but a name that is an address, once decoded or as the resolver reads it, is one.
      {"10.0.0.1", "https://%31%30.0.0.1/", true},
      {"10.0.0.0/8", "https://10.1/", true},
      {"10.0.0.1", "https://10.0.0.1./", true},
      // An entry is read the same way; a domain entry stays a name.
      {"10.1", "https://10.0.0.1/", true},
      {"10.1", "https://10.1/", true},
      {"%31%30.0.0.1", "https://10.0.0.1/", false},  // an entry is not a URL: no escapes
      {".1", "https://x.1/", true},
      {".1", "https://0.0.0.1/", false},
      // Brackets hold only IPv6: a bracketed name or IPv4 address is no entry.
      {"[example.com]", "https://example.com/", false},
      {"[example.com]:443", "https://example.com/", false},
      {"[10.0.0.1]", "https://10.0.0.1/", false},
      {"[]", "https://example.com/", false},
      {"[example.com], example.com", "https://example.com/", true},
  };
  check_table(cases);
}

TEST(NoProxyMatches, Ranges) {
  const MatchCase cases[] = {
      {"10.0.0.0/8", "https://10.255.1.2/", true},
      {"10.0.0.0/8", "https://11.0.0.1/", false},
      {"0.0.0.0/0", "https://203.0.113.9/", true},
      {"192.168.1.7/32", "https://192.168.1.7/", true},
      {"192.168.1.7/32", "https://192.168.1.6/", false},
      // A prefix that ends inside a byte.
      {"172.16.0.0/12", "https://172.31.255.255/", true},
      {"172.16.0.0/12", "https://172.32.0.0/", false},
      {"2001:db8::/32", "https://[2001:db8:ffff::1]/", true},
      {"2001:db8::/32", "https://[2001:db9::1]/", false},
      {"::/0", "https://[fe80::1]/", true},
      {"[2001:db8::/32]", "https://[2001:db8::1]/", true},
      {"::1/128", "https://[::1]/", true},
      {"::1/128", "https://[::2]/", false},
      // The families stay apart: ::/0 is no IPv4 range, 0.0.0.0/0 no IPv6 one.
      {"::/0", "https://10.0.0.1/", false},
      {"0.0.0.0/0", "https://[::1]/", false},
      // Prefix lengths beyond the address, and ranges in front of names, match nothing.
      {"10.0.0.0/33", "https://10.0.0.1/", false},
      {"::/129", "https://[::1]/", false},
      {"10.0.0.0/", "https://10.0.0.1/", false},
      {"10.0.0.0/8", "https://ten.example/", false},
  };
  check_table(cases);
}

TEST(IsLoopbackHost, HoweverTheUrlSpellsIt) {
  const MatchCase cases[] = {
      {"", "https://localhost/", true},
      {"", "https://LOCALHOST:8443/", true},
      {"", "https://localhost./", true},
      {"", "https://127.0.0.1/", true},
      {"", "https://127.255.0.9/", true},
      {"", "https://[::1]/", true},
      {"", "https://[0:0::1]/", true},
      {"", "https://[::ffff:127.0.0.1]/", true},
      {"", "https://%6Cocalhost/", true},
      {"",
       "https://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd"
       "\x8f\xef\xbd\x93\xef\xbd\x94/",
       true},  // fullwidth
      {"", "https://%31%32%37.0.0.1/", true},
      {"", "https://127.1/", true},
      {"", "https://0x7f.0.0.1./", true},
      // Names are not resolved, and only "localhost" itself counts.
      {"", "https://localhost.example/", false},
      {"", "https://a.localhost/", false},
      {"", "https://127.0.0.1.example/", false},
      {"", "https://128.0.0.1/", false},
      {"", "https://[::2]/", false},
      {"", "https://[::]/", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(is_loopback_host(host_of_url(c.target)), c.matches) << c.target;
  }
}

}  // namespace
}  // namespace httpc
