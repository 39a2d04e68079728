/*
 * Splits a URL or relative reference into its components and resolves a reference against a base
 * URL. Both entry points run parse_reference(), which cuts the fragment, scheme, query and
 * authority off the text in that order and leaves the path. to_url() then builds the Url,
 * insisting on a scheme and, for http and https, a host. Between these two steps
 * resolve_reference() fills in from the base what the reference lacks. Escapes are checked but
 * stay as written, and failures are reported as kInvalidUrl.
 */
#include "httpc/base/url.h"

#include <cstddef>

#include "httpc/base/text.h"
#include "httpc/base/url_chars.h"

namespace httpc {
namespace {

using url_detail::hex_value;
using url_detail::is_ascii_alpha;
using url_detail::is_ascii_digit;
using url_detail::is_escape_at;
using url_detail::is_hex_digit;

constexpr std::uint32_t kMaxPort = 65535;

// A URI reference split into its RFC 3986 components; the URL it names once resolved.
struct Reference {
  std::optional<std::string> scheme;
  // Tells an empty authority from none: "///a" sets it with an empty `host`, "/a" leaves it unset,
  // and only in the second case does resolve_reference() take the base's authority.
  bool has_authority = false;
  std::optional<std::string> userinfo;
  std::string host;
  HostKind host_kind = HostKind::kName;
  std::optional<std::uint16_t> port;
  std::string path;
  // Empty is not the same as absent: the reference "?" replaces the base's query with an empty
  // one, while "" inherits it.
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::unexpected<Error> invalid(std::string text) {
  return fail(ErrorKind::kInvalidUrl, std::move(text));
}

bool is_control(char c) {
  // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
  // character without the cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool is_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text[0])) {
    return false;
  }
  for (const char c : text) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

bool needs_host(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

std::string invalid_escape_text(std::string_view component, std::size_t at) {
  // substr() stops at the end of the component, so a cut-off escape such as "%4" is shown as far
  // as it goes.
  return "invalid URL escape " + quote(component.substr(at, 3));
}

// Every '%' in `component` must begin an escape "%HH"; other bytes are taken as they stand.
Result<void> check_escapes(std::string_view component) {
  for (std::size_t i = component.find('%'); i != std::string_view::npos;
       i = component.find('%', i + 1)) {
    if (!is_escape_at(component, i)) {
      return invalid(invalid_escape_text(component, i));
    }
  }
  return {};
}

// RFC 3986 dec-octet: 0 to 255 without leading zeros.
bool is_dec_octet(std::string_view text) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  int value = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

bool is_ipv4(std::string_view text) {
  for (int octet = 0; octet < 4; ++octet) {
    const std::size_t dot = text.find('.');
    const bool last = octet == 3;
    // A dot must follow the first three octets and not the fourth: "1.2.3" fails at its third
    // octet, "1.2.3.4.5" at its fourth.
    if (last != (dot == std::string_view::npos)) {
      return false;
    }
    if (!is_dec_octet(text.substr(0, dot))) {
      return false;
    }
    text = last ? std::string_view() : text.substr(dot + 1);
  }
  return true;
}

bool is_h16(std::string_view text) {
  if (text.empty() || text.size() > 4) {
    return false;
  }
  for (const char c : text) {
    if (!is_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

// The number of 16-bit pieces in `part`, a run of h16 separated by ':' (the last of which may
// be a dotted IPv4 address when `ipv4_may_end` is set), or -1 when it is no such run.
int count_ipv6_pieces(std::string_view part, bool ipv4_may_end) {
  // "::" leaves an empty part at the start or end of an address, as in "::1", and it counts as no
  // pieces.
  if (part.empty()) {
    return 0;
  }
  int pieces = 0;
  while (true) {
    const std::size_t colon = part.find(':');
    const std::string_view piece = part.substr(0, colon);
    if (colon == std::string_view::npos) {
      if (ipv4_may_end && is_ipv4(piece)) {
        return pieces + 2;
      }
      return is_h16(piece) ? pieces + 1 : -1;
    }
    // An empty piece fails too, so a stray colon, as in ":1" or the rest of ":::", is refused.
    if (!is_h16(piece)) {
      return -1;
    }
    ++pieces;
    part.remove_prefix(colon + 1);
  }
}

// RFC 3986 IPv6address; zone identifiers are not accepted.
bool is_ipv6(std::string_view text) {
  constexpr int kPieces = 8;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    return count_ipv6_pieces(text, true) == kPieces;
  }
  const std::string_view before = text.substr(0, gap);
  const std::string_view after = text.substr(gap + 2);
  if (after.find("::") != std::string_view::npos) {
    return false;
  }
  // A dotted address may only end the whole IPv6 address, so it is not allowed before the gap.
  const int head = count_ipv6_pieces(before, false);
  const int tail = count_ipv6_pieces(after, true);
  // The gap must stand for at least one piece: "1:2:3:4:5:6:7::" has 7 and passes,
  // "1:2:3:4:5:6:7::8" has 8 and fails.
  return head >= 0 && tail >= 0 && head + tail < kPieces;
}

// A registered name as written: RFC 3986 reg-name, and non-ASCII bytes for internationalized
// names. An escape may not stand for a control character.
Result<void> check_registered_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      if (!is_escape_at(name, i)) {
        return invalid(invalid_escape_text(name, i));
      }
      // Decoded only to be judged: "%0a" gives 10 and is refused. The name itself keeps its
      // escapes, which host_of() decodes later.
      const char decoded = static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
      if (is_control(decoded)) {
        return invalid(invalid_escape_text(name, i) + " in host");
      }
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x80 && !url_detail::is_unreserved_or_sub_delim(c)) {
      return invalid("invalid character " + quote(std::string_view(&c, 1)) + " in host name");
    }
  }
  return {};
}

// `colon_port` is what follows the host: nothing, or ":" and the port as written (empty for
// none).
Result<std::optional<std::uint16_t>> parse_port(std::string_view colon_port) {
  if (colon_port.empty() || colon_port == ":") {
    return std::nullopt;
  }
  const auto invalid_port = [colon_port] {
    return invalid("invalid port " + quote(colon_port) + " after host");
  };
  // Reached only by text right after an IPv6 literal's ']', as in "[::1]80"; after a name, the
  // text begins at its ':'.
  if (colon_port[0] != ':') {
    return invalid_port();
  }
  std::uint32_t port = 0;
  for (const char c : colon_port.substr(1)) {
    if (!is_ascii_digit(c)) {
      return invalid_port();
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so `port` cannot overflow however long the text is. "65536" fails
    // at its last digit, while "00080" is accepted as 80.
    if (port > kMaxPort) {
      return invalid_port();
    }
  }
  return static_cast<std::uint16_t>(port);
}

// `authority` is the text between "//" and the next '/', with query and fragment already cut off.
// On failure `ref` may be partly filled, so the caller must drop it.
Result<void> parse_authority(std::string_view authority, Reference& ref) {
  ref.has_authority = true;
  // The last '@' ends the userinfo: "a@b@c" gives the userinfo "a@b" and the host "c".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (Result<void> checked = check_escapes(userinfo); !checked) {
      return checked;
    }
    ref.userinfo = std::string(userinfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view colon_port;
  // Brackets are handled first, because the colons inside them would otherwise be taken for the
  // start of the port.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return invalid("missing ']' in host");
    }
    const std::string_view literal = authority.substr(1, close - 1);
    if (!is_ipv6(literal)) {
      return invalid("invalid IPv6 address " +
                     quote_start(authority.substr(0, close + 1), kMaxShownHostBytes));
    }
    ref.host = url_detail::lower_cased(literal);
    ref.host_kind = HostKind::kIpv6;
    colon_port = authority.substr(close + 1);
  } else {
    // A name holds no ':', so the first one starts the port. An address without brackets, such as
    // "::1", therefore fails in parse_port().
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (Result<void> checked = check_registered_name(host); !checked) {
      return checked;
    }
    ref.host = url_detail::lower_cased(host);
    // Classed by spelling alone: "127.1" is a name here, and host_of() later finds the address it
    // stands for.
    ref.host_kind = is_ipv4(host) ? HostKind::kIpv4 : HostKind::kName;
    if (colon != std::string_view::npos) {
      colon_port = authority.substr(colon);
    }
  }
  Result<std::optional<std::uint16_t>> port = parse_port(colon_port);
  if (!port) {
    return std::unexpected(port.error());
  }
  ref.port = *port;
  return {};
}

Result<Reference> parse_reference(std::string_view text) {
  // Covers the whole text before it is split, so no component can hold a raw CR, LF or NUL.
  for (const char c : text) {
    if (is_control(c)) {
      return invalid("invalid control character in URL");
    }
  }
  Reference ref;
  // The fragment is cut first because it may hold any of the other delimiters: "#a?b" has no
  // query.
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = text.substr(hash + 1);
    if (Result<void> checked = check_escapes(fragment); !checked) {
      return std::unexpected(checked.error());
    }
    ref.fragment = std::string(fragment);
    text = text.substr(0, hash);
  }
  // A ':' ends a scheme only when no '/' or '?' comes before it, so "/a:b" has none. A relative
  // path with a colon in its first segment has to be written "./a:b".
  if (const std::size_t end = text.find_first_of(":/?");
      end != std::string_view::npos && text[end] == ':') {
    if (end == 0) {
      return invalid("missing scheme");
    }
    if (!is_scheme(text.substr(0, end))) {
      return invalid("first path segment in URL cannot contain colon");
    }
    ref.scheme = url_detail::lower_cased(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  // Cut before the authority is looked for, as a query may hold '/' and '@': "//h?x=/@y" has the
  // host "h".
  if (const std::size_t question = text.find('?'); question != std::string_view::npos) {
    const std::string_view query = text.substr(question + 1);
    if (Result<void> checked = check_escapes(query); !checked) {
      return std::unexpected(checked.error());
    }
    ref.query = std::string(query);
    text = text.substr(0, question);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const std::size_t slash = text.find('/');
    if (Result<void> parsed = parse_authority(text.substr(0, slash), ref); !parsed) {
      return std::unexpected(parsed.error());
    }
    // The '/' stays with the path, so after an authority the path is either empty or starts with
    // '/'.
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  if (Result<void> checked = check_escapes(text); !checked) {
    return std::unexpected(checked.error());
  }
  ref.path = std::string(text);
  return ref;
}

Result<Url> to_url(Reference&& ref) {
  if (!ref.scheme) {
    return invalid("missing scheme");
  }
  if (ref.host.empty() && needs_host(*ref.scheme)) {
    return invalid("missing host");
  }
  return Url{
      .scheme = std::move(*ref.scheme),
      .userinfo = std::move(ref.userinfo),
      .host = std::move(ref.host),
      .host_kind = ref.host_kind,
      .port = ref.port,
      .path = std::move(ref.path),
      .query = std::move(ref.query),
      .fragment = std::move(ref.fragment),
  };
}

// Drops the last segment of `output` and the '/' before it.
void drop_last_segment(std::string& output) {
  const std::size_t slash = output.rfind('/');
  // Without a '/' the output is emptied, so ".." cannot climb above the root: "/../a" gives "/a".
  output.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4, walking the input once.
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      // A final dot segment leaves its slash behind: "/a/." becomes "/a/".
      output += '/';
      break;
    } else if (input.starts_with("/../")) {
      // Keeps the '/' that begins the next segment: with the output "/a/b" and the input "/../c",
      // they become "/a" and "/c", which gives "/a/c".
      input.remove_prefix(3);
      drop_last_segment(output);
    } else if (input == "/..") {
      drop_last_segment(output);
      output += '/';
      break;
    } else if (input == "." || input == "..") {
      break;
    } else {
      // The search skips the first byte so that a leading '/' goes with its segment and each pass
      // consumes something, even for "//".
      const std::size_t end = input.find('/', 1);
      output += input.substr(0, end);
      input = end == std::string_view::npos ? std::string_view() : input.substr(end);
    }
  }
  return output;
}

// RFC 3986 section 5.2.3.
std::string merge_paths(const Url& base, std::string_view reference_path) {
  // to_url() passes on no has_authority flag, so the authority is inferred from its parts.
  const bool base_has_authority = !base.host.empty() || base.userinfo || base.port;
  std::string merged;
  merged.reserve(base.path.size() + reference_path.size() + 1);
  if (base_has_authority && base.path.empty()) {
    merged += '/';
  } else if (const std::size_t slash = base.path.rfind('/'); slash != std::string::npos) {
    merged.append(base.path, 0, slash + 1);
  }
  merged += reference_path;
  return merged;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  Result<Reference> ref = parse_reference(text);
  if (!ref) {
    return std::unexpected(ref.error());
  }
  return to_url(std::move(*ref));
}

// Follows RFC 3986 section 5.2.2: components ahead of the first one that the reference has come
// from the base. The fragment is the reference's own; the base's is dropped.
Result<Url> resolve_reference(const Url& base, std::string_view reference) {
  Result<Reference> parsed = parse_reference(reference);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  Reference& ref = *parsed;
  // "http:g" is read as the relative "g" when the base is also http: taken strictly it would name
  // an http URL without a host, which no server means and browsers do not read so.
  if (ref.scheme && *ref.scheme == base.scheme && needs_host(base.scheme) && !ref.has_authority) {
    ref.scheme.reset();
  }
  if (ref.scheme) {
    ref.path = remove_dot_segments(ref.path);
    return to_url(std::move(ref));
  }
  ref.scheme = base.scheme;
  if (ref.has_authority) {
    ref.path = remove_dot_segments(ref.path);
    return to_url(std::move(ref));
  }
  ref.userinfo = base.userinfo;
  ref.host = base.host;
  // Must travel with the host, or an IPv6 base would be classed as a name.
  ref.host_kind = base.host_kind;
  ref.port = base.port;
  if (ref.path.empty()) {
    ref.path = base.path;
    if (!ref.query) {
      ref.query = base.query;
    }
  } else if (ref.path.starts_with('/')) {
    ref.path = remove_dot_segments(ref.path);
  } else {
    // Merged before dots are removed, so that ".." can climb into the base's path: "../d" against
    // "/a/b/c" becomes "/a/b/../d", then "/a/d".
    ref.path = remove_dot_segments(merge_paths(base, ref.path));
  }
  return to_url(std::move(ref));
}

}  // namespace httpc
