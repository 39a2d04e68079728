#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Text shown to people and text put on the wire, free of any URL or protocol knowledge.
namespace httpc {

// `text` in double quotes with `"` and `\` escaped by a backslash and non-printing characters as
// escapes: \a \b \f \n \r \t \v, \xHH for other bytes below 0x20, 0x7f and invalid UTF-8, \uHHHH or
// \UHHHHHHHH for non-printing code points beyond ASCII (C1 controls, bidirectional overrides and
// isolates, other format characters, U+00A0 and the like). Printable UTF-8 stays. The result is
// one line of printable text whatever `text` holds, so any text a peer chose can stand in an
// error line this way.
std::string quote(std::string_view text);

// quote() of the first `max_bytes` bytes of `text` and, when that leaves some out, "..." after
// the closing quote: for a text a peer chose, which may be as long as the peer likes.
std::string quote_start(std::string_view text, std::size_t max_bytes);

// How much of a text a peer chose that an error line shows, with quote_start: a URL (a Location
// may be megabytes long; the longest that real sites send, sign-on redirects with their state in
// the query, stay within a few KiB and are shown whole) and a host name (a DNS name has at most
// 253 bytes).
inline constexpr std::size_t kMaxShownUrlBytes = 8192;
inline constexpr std::size_t kMaxShownHostBytes = 255;

// `text` with the escapes of quote() but without the quotes, and `"` left as it is: for a text a
// peer chose that reads as words, such as a reason phrase ("Proxy Authentication Required"),
// where quotes would only add noise. A backslash is still doubled, so the escapes stay
// unambiguous.
std::string escaped(std::string_view text);

// RFC 4648 base64 of `bytes`, with padding.
std::string base64(std::string_view bytes);

// "host:port", a host that holds ':' (an IPv6 address) in brackets: "[::1]:443".
std::string host_port(std::string_view host, std::uint16_t port);

}  // namespace httpc
