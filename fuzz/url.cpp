// URL parsing, reference resolution and the renderings. Input: one byte choosing the base URL,
// then a URL or reference text; a NUL in it splits off a second text that is also resolved.
//
// Properties: a parsed URL renders to text that parses back to the same URL; a resolved
// reference has no dot segments left; quote() gives printable text that unquotes to its input
// when given room for it, and its bounded start otherwise, and escaped() printable text too; every
// error text is one line of printable text; a redacted URL keeps no password; a request target
// holds only bytes that may stand there; a host that host_of() accepts has a non-empty TLS name
// without a trailing dot, an address in the text inet_ntop gives, and a name of bytes DNS, SNI
// and a Host field carry.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "fuzz/printable_line.h"
#include "httpc/base/ascii.h"
#include "httpc/base/text.h"
#include "httpc/base/url.h"
#include "httpc/base/url_host.h"

namespace {

using httpc::Url;
using httpc::fuzzing::check;

constexpr std::array<std::string_view, 4> kBases = {
    "https://example.com/a/b/c?q#f",
    "https://user:secret@example.com:8443/dir/page.html",
    "http://[::1]/",
    "https://192.0.2.1",
};

using httpc::ascii::is_hex_digit;

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The text that quote() quoted, or nullopt when `quoted` is not in quote()'s form.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    return std::nullopt;
  }
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c == '"') {
      return std::nullopt;  // an unescaped quote inside
    }
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++i == inner.size()) {
      return std::nullopt;
    }
    const char kind = inner[i];
    std::size_t digits = 0;
    switch (kind) {
      case 'a':
        text += '\a';
        continue;
      case 'b':
        text += '\b';
        continue;
      case 'f':
        text += '\f';
        continue;
      case 'n':
        text += '\n';
        continue;
      case 'r':
        text += '\r';
        continue;
      case 't':
        text += '\t';
        continue;
      case 'v':
        text += '\v';
        continue;
      case '\\':
        text += '\\';
        continue;
      case '"':
        text += '"';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (inner.size() - i - 1 < digits) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::size_t d = 1; d <= digits; ++d) {
      if (!is_hex_digit(inner[i + d])) {
        return std::nullopt;
      }
      value = value << 4 | static_cast<std::uint32_t>(httpc::ascii::hex_value(inner[i + d]));
    }
    i += digits;
    if (kind == 'x') {
      text += static_cast<char>(value);
    } else {
      if (value > 0x10FFFF) {
        return std::nullopt;
      }
      append_utf8(text, static_cast<char32_t>(value));
    }
  }
  return text;
}

void check_quote(std::string_view text) {
  // Room for every byte's longest escape: the text is shown whole.
  const std::string quoted = httpc::quote_start(text, 4 * text.size());
  httpc::fuzzing::check_printable_text(quoted);
  const std::optional<std::string> unquoted = unquote(quoted);
  check(unquoted.has_value(), "quote() gives a quoted string with known escapes only");
  check(*unquoted == text, "quote() unquotes to its input");
  // With no room named, the start of that, cut between escapes and marked.
  const std::string bounded = httpc::quote(text);
  httpc::fuzzing::check_printable_line(bounded);
  if (bounded != quoted) {
    check(bounded.ends_with("\"...") && bounded.size() <= httpc::kMaxQuotedBytes + 5,
          "quote() shows at most kMaxQuotedBytes and marks the cut");
    const std::string_view shown = std::string_view(bounded).substr(0, bounded.size() - 4);
    check(quoted.starts_with(shown) && unquote(std::string(shown) + '"').has_value(),
          "a cut quote() shows whole escapes from the start of the text");
  }
  httpc::fuzzing::check_printable_line(httpc::escaped(text));
}

// RFC 3986 pchar, '/' and '?', the bytes that a request target may hold, '%' only in an escape;
// and '[' and ']', which the grammar excludes but user agents send as they stand (servers take
// them so), as the library does.
bool is_request_target(std::string_view target) {
  if (target.empty() || target.front() != '/') {
    return false;
  }
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?[]";
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const bool alphanumeric =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alphanumeric || kAllowed.find(c) != std::string_view::npos) {
      continue;
    }
    if (c == '%' && i + 2 < target.size() && is_hex_digit(target[i + 1]) &&
        is_hex_digit(target[i + 2])) {
      continue;
    }
    return false;
  }
  return true;
}

void check_url(const Url& url) {
  const std::string text = url.to_string();
  const auto reparsed = httpc::parse_url(text);
  check(reparsed.has_value(), "a URL's text parses");
  check(*reparsed == url, "a URL's text parses back to the same URL");
  check(reparsed->to_string() == text, "rendering is stable");

  const std::string shown = httpc::redacted(url);
  const auto shown_url = httpc::parse_url(shown);
  check(shown_url.has_value(), "a redacted URL parses");
  if (url.userinfo && url.userinfo->find(':') != std::string::npos) {
    const std::string user = url.userinfo->substr(0, url.userinfo->find(':'));
    check(shown_url->userinfo == user + ":***", "redaction shows the password as ***");
    Url expected = url;
    expected.userinfo = user + ":***";
    check(*shown_url == expected, "redaction changes the password only");
  } else {
    check(shown == text, "a URL without password is shown unchanged");
  }

  const auto bare = httpc::parse_url(httpc::without_credentials(url));
  check(bare.has_value(), "a URL without credentials parses");
  check(!bare->userinfo && !bare->fragment, "without_credentials drops user and fragment");

  check(is_request_target(httpc::request_target(url)),
        "a request target holds only bytes allowed there");
  check_quote(text);
}

bool has_dot_segment(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") {
      return true;
    }
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  return false;
}

void check_reference(const Url& base, std::string_view reference) {
  const auto resolved = httpc::resolve_reference(base, reference);
  if (!resolved) {
    check(!resolved.error().text().empty(), "a failure says why");
    httpc::fuzzing::check_printable_line(resolved.error().text());
    return;
  }
  // A reference without a path takes the base's as it stands (RFC 3986 section 5.2.2).
  check(!has_dot_segment(resolved->path) || resolved->path == base.path,
        "resolution removes dot segments");
  check_url(*resolved);
  // A reference that is a URL of its own resolves to that URL, dot segments removed.
  if (const auto absolute = httpc::parse_url(reference);
      absolute && !has_dot_segment(absolute->path)) {
    check(*resolved == *absolute, "an absolute reference without dot segments stands");
  }
}

}  // namespace

void check_host(const Url& url) {
  const auto host = httpc::host_of(url);
  if (!host) {
    httpc::fuzzing::check_printable_line(host.error().text());
    return;
  }
  const std::string_view tls_name = host->tls_name();
  check(!tls_name.empty() && !tls_name.ends_with('.'), "a TLS name is whole and has no root dot");
  if (host->kind == httpc::HostKind::kName) {
    for (const char c : host->canonical) {
      check(c == '.' || c == '-' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' ||
                c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
                c == '=' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'),
            "a name holds lower-case host bytes only");
    }
    return;
  }
  const int family = host->kind == httpc::HostKind::kIpv4 ? AF_INET : AF_INET6;
  unsigned char bytes[16];
  char text[INET6_ADDRSTRLEN];
  check(::inet_pton(family, host->canonical.c_str(), bytes) == 1 &&
            ::inet_ntop(family, bytes, text, sizeof text) != nullptr && host->canonical == text,
        "an address is in its canonical text");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httpc::fuzzing::FuzzInput input(data, size);
  const auto base = httpc::parse_url(kBases[input.byte() % kBases.size()]);
  check(base.has_value(), "the fixed bases parse");
  const std::string_view first = input.field();
  const std::string_view second = input.rest();

  check_quote(first);
  if (const auto url = httpc::parse_url(first)) {
    check_url(*url);
    check_reference(*url, second);
    check_host(*url);
  } else {
    httpc::fuzzing::check_printable_line(url.error().text());
  }
  check_reference(*base, first);
  return 0;
}
