#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "httpc/base/error.h"

// The messages a SOCKS5 proxy sends a client, parsed without I/O so that they can be fed any
// bytes. Every error is kProxy, and its text starts with "socks5: ".
namespace httpc {

inline constexpr std::uint8_t kSocks5Version = 5;

// The authentication methods a client offers (RFC 1928 section 3).
enum class Socks5Method : std::uint8_t {
  kNoAuthentication = 0x00,
  kUsernamePassword = 0x02,  // RFC 1929
};

// RFC 1928 section 3: the method selection that accepts none of the offered methods.
inline constexpr std::uint8_t kSocks5NoAcceptableMethod = 0xff;

// RFC 1928 section 3: the method selection message, VER METHOD.
inline constexpr std::size_t kSocks5MethodChoiceBytes = 2;

// Parses the method selection in `bytes`, which holds exactly kSocks5MethodChoiceBytes. Fails on
// a version other than 5, on 0xFF (none of the offered methods is acceptable), and on a method the
// client did not offer; `password_offered` says whether username/password was.
Result<Socks5Method> parse_socks5_method_choice(std::string_view bytes, bool password_offered);

// RFC 1929 section 2: the answer to username/password authentication, VER STATUS.
inline constexpr std::size_t kSocks5AuthReplyBytes = 2;

// Parses the authentication answer in `bytes`, which holds exactly kSocks5AuthReplyBytes. Fails
// unless STATUS is 0 (success).
Result<void> parse_socks5_auth_reply(std::string_view bytes);

// RFC 1928 section 6: the reply to CONNECT, VER REP RSV ATYP BND.ADDR BND.PORT, where BND.ADDR
// is 4 bytes (IPv4), 16 bytes (IPv6), or a length byte and that many bytes (a domain name).
// The longest: 4 fixed bytes, a length byte, a 255-byte name, 2 port bytes.
inline constexpr std::size_t kMaxSocks5ReplyBytes = 4 + 1 + 255 + 2;

struct Socks5Reply {
  std::uint8_t code = 0;  // REP: 0 when the proxy connected, else the cause of its failure
  std::size_t size = 0;   // bytes of the whole reply, bound address and port included
};

// The bytes seen so far are a valid start of a reply, but it is at least `total` bytes long,
// counted from its first byte. `total` never exceeds kMaxSocks5ReplyBytes.
struct Socks5ReplyNeedsBytes {
  std::size_t total = 0;
};

// Scans the reply at the start of `bytes`, which may hold fewer bytes than the reply (then the
// result says how many are needed) or more (they follow the reply and are not looked at). Fails on
// a version other than 5 as soon as the first byte is there, and on an unknown address type. A
// failure code in REP is no error here: see socks5_reply_cause().
Result<std::variant<Socks5Reply, Socks5ReplyNeedsBytes>> scan_socks5_reply(std::string_view bytes);

// The text of the failure code REP (non-zero), e.g. "connection refused", or
// "unknown reply code 0x2a" for a code RFC 1928 does not define.
std::string socks5_reply_cause(std::uint8_t code);

}  // namespace httpc
