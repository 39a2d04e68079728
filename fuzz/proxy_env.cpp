// Proxy choice from the environment, and NO_PROXY matching. Input: one control byte, then
// NUL-separated fields: the user, the rest of the password, the host part of the marked proxy
// value, the other three proxy variables, and two no-proxy lists.
//
// One proxy variable holds SCHEME USER ":" MARKER REST "@" HOST, so that MARKER is part of the
// value's password. Properties: no error text and no redacted proxy URL shows MARKER; a
// no-proxy list that matches a target still matches with more entries after it, in upper case,
// or with blanks around it; "*" matches every target.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "fuzz/printable_line.h"
#include "httpc/base/url.h"
#include "httpc/client/no_proxy.h"
#include "httpc/client/proxy_env.h"

namespace {

using httpc::Environment;
using httpc::ProxyChoice;
using httpc::fuzzing::check;

constexpr std::string_view kMarker = "Pw5ecretMarker";

constexpr std::array<std::string_view, 7> kSchemes = {
    "", "http://", "https://", "socks5://", "socks5h://", "ftp://", "HTTP://",
};

constexpr std::array<std::string_view, 11> kTargets = {
    "https://example.com/",
    "http://example.com/",
    "https://www.example.com:8443/",
    "http://10.1.2.3/",
    "https://[2001:db8::1]/",
    "https://localhost/",
    "ftp://example.com/",
    "https://sub.domain.example.org./x",
    "http://[::ffff:192.0.2.7]:8080/",
    "https://b\xc3\xbc"
    "cher.example/",
    "https://%31%30.1.2.3/",  // an address in a name's spelling
};

// `text` without the bytes in `dropped`.
std::string without(std::string_view text, std::string_view dropped) {
  std::string kept;
  for (char c : text) {
    if (dropped.find(c) == std::string_view::npos) {
      kept += c;
    }
  }
  return kept;
}

std::string upper_cased(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return upper;
}

void check_choice(const Environment& environment, const httpc::Url& target,
                  const httpc::Host& target_host, bool marked) {
  const auto choice = httpc::choose_proxy(environment, target, target_host);
  if (!choice) {
    const std::string& text = choice.error().text();
    check(!text.empty(), "a failure says why");
    httpc::fuzzing::check_printable_line(text);
    check(!marked || text.find(kMarker) == std::string::npos,
          "an error text shows no password of the proxy value");
    return;
  }
  if (choice->kind == ProxyChoice::Kind::kDirect) {
    return;
  }
  check(!choice->proxy.host.empty() && !choice->proxy_host.tls_name().empty(),
        "a proxy has a host");
  const std::string& scheme = choice->proxy.scheme;
  check((choice->kind == ProxyChoice::Kind::kHttp && scheme == "http") ||
            (choice->kind == ProxyChoice::Kind::kHttps && scheme == "https") ||
            (choice->kind == ProxyChoice::Kind::kSocks5 && scheme == "socks5"),
        "the kind of proxy is its scheme");
  check(!marked || httpc::redacted(choice->proxy).find(kMarker) == std::string::npos,
        "a redacted proxy URL shows no password");
}

void check_no_proxy(std::string_view list, std::string_view more, const httpc::Host& host,
                    std::uint16_t port) {
  const bool matches = httpc::no_proxy_matches(list, host, port);
  const std::string longer = std::string(list) + "," + std::string(more);
  check(!matches || httpc::no_proxy_matches(longer, host, port),
        "entries after a matching one keep the match");
  check(matches == httpc::no_proxy_matches(upper_cased(list), host, port),
        "case does not matter in a no-proxy list");
  check(matches == httpc::no_proxy_matches(" " + std::string(list) + " ", host, port),
        "blanks around the list do not matter");
  check(httpc::no_proxy_matches(std::string(list) + ",*", host, port), "* matches every host");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httpc::fuzzing::FuzzInput input(data, size);
  const std::uint8_t control = input.byte();
  const std::string_view scheme = kSchemes[control % kSchemes.size()];
  const std::size_t marked_variable = (control >> 3) & 3;
  const bool under_cgi = (control & 0x20) != 0;
  const bool no_proxy_upper = (control & 0x40) != 0;

  // The user ends at the password's ':', and neither may end the user information early.
  const std::string user = without(input.field(), ":@/?#");
  const std::string password_rest = without(input.field(), "@");
  const std::string host = std::string(input.field());
  const std::string marked_value =
      std::string(scheme) + user + ":" + std::string(kMarker) + password_rest + "@" + host;
  // With a second "://" in it, the value names its scheme elsewhere, and the marker need not be
  // in its user information.
  const std::size_t scheme_separator = marked_value.find("://");
  bool marked = scheme_separator == (scheme.empty() ? std::string::npos : scheme.size() - 3) &&
                (scheme.empty() || marked_value.find("://", scheme.size()) == std::string::npos);
  // The fuzzer learns the marker from the comparisons and may put it anywhere: outside the
  // password it is no secret.
  const auto holds_marker = [](std::string_view text) {
    return text.find(kMarker) != std::string_view::npos;
  };
  marked = marked && !holds_marker(user) && !holds_marker(host);

  std::array<std::string, 4> proxies;
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    if (i != marked_variable) {
      proxies[i] = std::string(input.field());
    }
  }
  for (const std::string& other : proxies) {
    marked = marked && !holds_marker(other);
  }
  proxies[marked_variable] = marked_value;
  const std::string_view no_proxy = input.field();
  const std::string_view more_no_proxy = input.rest();

  Environment environment{
      .https_proxy_upper = proxies[0],
      .https_proxy_lower = proxies[1],
      .http_proxy_upper = proxies[2],
      .http_proxy_lower = proxies[3],
      .no_proxy_upper = no_proxy_upper ? std::string(no_proxy) : std::string(),
      .no_proxy_lower = no_proxy_upper ? std::string() : std::string(no_proxy),
      .request_method = under_cgi ? "GET" : "",
  };
  for (std::string_view text : kTargets) {
    const auto target = httpc::parse_url(text);
    check(target.has_value(), "the fixed targets parse");
    const auto target_host = httpc::host_of(*target);
    check(target_host.has_value(), "the fixed targets have a host");
    check_choice(environment, *target, *target_host, marked);
    check_no_proxy(no_proxy, more_no_proxy, *target_host, target->effective_port());
  }
  return 0;
}
