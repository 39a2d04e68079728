#include "httpc/base/url_host.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace httpc {
namespace {

// A name of `labels` labels of 63 letters and one of `last` letters: 64 * labels + last bytes.
std::string long_name(int labels, std::size_t last) {
  std::string name;
  for (int i = 0; i < labels; ++i) {
    name += std::string(63, 'a') + '.';
  }
  return name + std::string(last, 'b');
}

Url parsed(std::string_view text) {
  Result<Url> url = parse_url(text);
  EXPECT_TRUE(url.has_value()) << text << ": " << url.error().text();
  return url.value_or(Url{});
}

TEST(HostOf, IsOneHostHoweverTheUrlSpellsIt) {
  struct Case {
    std::string_view url;
    HostKind kind;
    std::string_view canonical;
    std::string_view wire;  // the Host field's form
    std::string_view tls_name;
  };
  const Case cases[] = {
      {"https://Example.COM/", HostKind::kName, "example.com", "example.com", "example.com"},
      // The trailing dot stays for the resolver and the Host field; SNI and the certificate
      // check never see it.
      {"https://example.com./", HostKind::kName, "example.com.", "example.com.", "example.com"},
      {"https://%65xample.com/", HostKind::kName, "example.com", "example.com", "example.com"},
      {"https://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c"
       "host/",  // fullwidth "ｌｏｃａｌ"
       HostKind::kName, "localhost", "localhost", "localhost"},
      {"https://%6Cocalhost/", HostKind::kName, "localhost", "localhost", "localhost"},
      {"https://b\xc3\xbc"
       "cher.example/",
       HostKind::kName, "xn--bcher-kva.example", "xn--bcher-kva.example", "xn--bcher-kva.example"},
      // A soft hyphen inside a name maps to nothing, and the rest stays.
      {"https://a%C2%ADb.example/", HostKind::kName, "ab.example", "ab.example", "ab.example"},
      // Names the resolver would not read as an address stay names.
      {"https://1.2.3.4.5/", HostKind::kName, "1.2.3.4.5", "1.2.3.4.5", "1.2.3.4.5"},
      {"https://256.1.1.1/", HostKind::kName, "256.1.1.1", "256.1.1.1", "256.1.1.1"},
      {"https://0x7g.1/", HostKind::kName, "0x7g.1", "0x7g.1", "0x7g.1"},
      {"https://192.0.2.1:8443/", HostKind::kIpv4, "192.0.2.1", "192.0.2.1", "192.0.2.1"},
      // Escapes and fullwidth digits spell an address, which is what is dialled and verified.
      {"https://%31%32%37.0.0.1/", HostKind::kIpv4, "127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", HostKind::kIpv4, "127.0.0.1",
       "127.0.0.1", "127.0.0.1"},
      // The resolver's shorter, octal and hex forms of an address are that address too.
      {"https://127.1/", HostKind::kIpv4, "127.0.0.1", "127.1", "127.0.0.1"},
      {"https://0x7F.0.0.1/", HostKind::kIpv4, "127.0.0.1", "0x7f.0.0.1", "127.0.0.1"},
      {"https://0177.0.0.1/", HostKind::kIpv4, "127.0.0.1", "0177.0.0.1", "127.0.0.1"},
      {"https://2130706433/", HostKind::kIpv4, "127.0.0.1", "2130706433", "127.0.0.1"},
      {"https://127.0.0.1./", HostKind::kIpv4, "127.0.0.1", "127.0.0.1.", "127.0.0.1"},
      {"https://[0:0::1]/", HostKind::kIpv6, "::1", "0:0::1", "::1"},
      {"https://[2001:DB8:0:0:0:0:0:1]/", HostKind::kIpv6, "2001:db8::1", "2001:db8:0:0:0:0:0:1",
       "2001:db8::1"},
      {"https://[::FFFF:127.0.0.1]/", HostKind::kIpv6, "::ffff:127.0.0.1", "::ffff:127.0.0.1",
       "::ffff:127.0.0.1"},
  };
  for (const Case& c : cases) {
    const Result<Host> host = host_of(parsed(c.url));
    ASSERT_TRUE(host.has_value()) << c.url << ": " << host.error().text();
    EXPECT_EQ(host->kind, c.kind) << c.url;
    EXPECT_EQ(host->canonical, c.canonical) << c.url;
    EXPECT_EQ(host->wire, c.wire) << c.url;
    EXPECT_EQ(host->tls_name(), c.tls_name) << c.url;
  }
}

TEST(HostOf, RefusesAHostThatIsEmptyOrUnfitOnceMapped) {
  struct Case {
    std::string_view url;
    std::string_view error;
  };
  const Case cases[] = {
      {"https://%C2%AD/", "invalid host name \"%c2%ad\": maps to an empty name"},
      {"https://\xc2\xad/", "invalid host name \"\\u00ad\": maps to an empty name"},
      {"https://\xe2\x80\x8b/", "invalid host name \"\\u200b\": maps to an empty name"},
      {"https://%E2%80%8B./", "invalid host name \"%e2%80%8b.\": maps to an empty name"},
      {"https://./", "invalid host name \".\": maps to an empty name"},
      {"https://a..b/", "invalid host name \"a..b\": empty label"},
      {"https://.a/", "invalid host name \".a\": empty label"},
      {"https://a../", "invalid host name \"a..\": empty label"},
      {"https://a.%E2%80%8B.b/", "invalid host name \"a.%e2%80%8b.b\": empty label"},
      {"https://a%2Fb/", "invalid host name \"a%2fb\": character \"/\" not allowed"},
      {"https://%EF%BF%BD/",
       "invalid host name \"%ef%bf%bd\": string contains a disallowed character"},
  };
  for (const Case& c : cases) {
    const Result<Host> host = host_of(parsed(c.url));
    ASSERT_FALSE(host.has_value()) << c.url << " gave " << host->canonical;
    EXPECT_EQ(host.error().kind(), ErrorKind::kInvalidUrl) << c.url;
    EXPECT_EQ(host.error().text(), c.error) << c.url;
  }
}

// DNS carries a name of at most 253 bytes (a trailing dot aside) in labels of at most 63: a
// longer one is refused before anything is sent, however the URL spells it.
TEST(HostOf, HoldsANameToTheLengthsDnsCanCarry) {
  const std::string longest = long_name(3, 61);
  const std::string one_more = long_name(3, 62);
  const std::string long_label = std::string(64, 'a') + ".example";
  struct Case {
    std::string host;       // as the URL writes it
    std::string error_end;  // empty: accepted, as the name written in lower case
  };
  const Case cases[] = {
      {longest, ""},
      {longest + ".", ""},
      {std::string(63, 'a') + ".example", ""},
      {one_more, ": longer than 253 bytes"},
      {one_more + ".", ": longer than 253 bytes"},
      {"A" + one_more.substr(1), ": longer than 253 bytes"},
      {"%61" + one_more.substr(1), ": longer than 253 bytes"},
      {long_label, ": label longer than 63 bytes"},
      {"%61" + long_label.substr(1), ": label longer than 63 bytes"},
      {"x." + long_label, ": label longer than 63 bytes"},
  };
  for (const Case& c : cases) {
    const std::string& host = c.host;
    const Result<Host> mapped = host_of(parsed("https://" + host + "/"));
    if (c.error_end.empty()) {
      ASSERT_TRUE(mapped.has_value()) << host << ": " << mapped.error().text();
      EXPECT_EQ(mapped->canonical, host) << host;
      continue;
    }
    if (mapped.has_value()) {
      ADD_FAILURE() << host << " was accepted";
      continue;
    }
    EXPECT_EQ(mapped.error().kind(), ErrorKind::kInvalidUrl) << host;
    EXPECT_TRUE(mapped.error().text().starts_with("invalid host name \"")) << mapped.error().text();
    EXPECT_TRUE(mapped.error().text().ends_with(c.error_end)) << mapped.error().text();
  }
}

}  // namespace
}  // namespace httpc
