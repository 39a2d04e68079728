#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Text shown to people and text put on the wire, free of any URL or protocol knowledge.
namespace httpc {

// Every text that an error line quotes is bounded by the quoting itself, so that no caller can
// put a peer's megabytes on the terminal: a piece shows at most a given number of bytes, counted
// as shown (an escape counts at its own length) and cut only between characters, and "..." after
// the closing quote marks a cut. quote() and escaped() show kMaxQuotedBytes, enough for a port, a
// scheme, a field value, a reason phrase or a path; a URL or a host name asks for its own limit
// with quote_start(). Together these keep an error text within kMaxErrorTextBytes.

// What quote() and escaped() show of a text at most.
inline constexpr std::size_t kMaxQuotedBytes = 256;

// How much of a text a peer chose that an error line shows, with quote_start: a URL (a Location
// may be megabytes long; the longest that real sites send, sign-on redirects with their state in
// the query, stay within a few KiB and are shown whole) and a host name (a DNS name has at most
// 253 bytes).
inline constexpr std::size_t kMaxShownUrlBytes = 8192;
inline constexpr std::size_t kMaxShownHostBytes = 255;

// The longest error text: with "Error: " before it and the line end after it, an error line
// fits in 16 KiB. A text that names two URLs (the page, and a Location it could not follow)
// gives the page's the room that the rest leaves.
inline constexpr std::size_t kMaxErrorTextBytes = 16 * 1024 - 32;

// `text` in double quotes with `"` and `\` escaped by a backslash and non-printing characters as
// escapes: \a \b \f \n \r \t \v, \xHH for other bytes below 0x20, 0x7f and invalid UTF-8, \uHHHH or
// \UHHHHHHHH for non-printing code points beyond ASCII (C1 controls, bidirectional overrides and
// isolates, other format characters, U+00A0 and the like). Printable UTF-8 stays. The result is
// one line of printable text whatever `text` holds, so any text a peer chose can stand in an
// error line this way. At most kMaxQuotedBytes are shown between the quotes.
std::string quote(std::string_view text);

// quote() showing at most `max_bytes` between the quotes: for a URL or a host name.
std::string quote_start(std::string_view text, std::size_t max_bytes);

// `text` with the escapes of quote() but without the quotes, and `"` left as it is: for a text a
// peer chose that reads as words, such as a reason phrase ("Proxy Authentication Required"),
// where quotes would only add noise. A backslash is still doubled, so the escapes stay
// unambiguous. At most `max_bytes` are shown, and "..." follows a cut.
std::string escaped(std::string_view text, std::size_t max_bytes = kMaxQuotedBytes);

// RFC 4648 base64 of `bytes`, with padding.
std::string base64(std::string_view bytes);

// "host:port", a host that holds ':' (an IPv6 address) in brackets: "[::1]:443".
std::string host_port(std::string_view host, std::uint16_t port);

}  // namespace httpc
