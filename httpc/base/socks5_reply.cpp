/*
 * Checks the messages a SOCKS5 proxy sends during a handshake, using nothing but the bytes passed
 * in. The method choice and the authentication answer have a fixed length, so their parsers take
 * exactly that many bytes. The reply to the request varies in length, so its scanner either
 * reports a complete reply or says how many bytes to gather before scanning again. No state is
 * kept between calls, so each new scan starts again from the first byte.
 */
#include "httpc/base/socks5_reply.h"

namespace httpc {
namespace {

// RFC 1928 section 5: the address types of a request or reply.
constexpr std::uint8_t kAddressIpv4 = 0x01;
constexpr std::uint8_t kAddressDomainName = 0x03;
constexpr std::uint8_t kAddressIpv6 = 0x04;

constexpr std::size_t kReplyFixedBytes = 4;  // VER REP RSV ATYP
constexpr std::size_t kPortBytes = 2;

// The index is not checked, so callers must test the size first. The cast keeps bytes from 0x80 up
// from turning negative where char is signed.
std::uint8_t byte_at(std::string_view bytes, std::size_t index) {
  return static_cast<std::uint8_t>(bytes[index]);
}

std::string hex_byte(std::uint8_t value) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text = "0x";
  text += kDigits[value >> 4];
  text += kDigits[value & 0x0f];
  return text;
}

std::unexpected<Error> bad_version(std::uint8_t version) {
  return fail(ErrorKind::kProxy, "socks5: proxy answered with version " + std::to_string(version) +
                                     ", not " + std::to_string(kSocks5Version));
}

}  // namespace

Result<Socks5Method> parse_socks5_method_choice(std::string_view bytes, bool password_offered) {
  if (bytes.size() != kSocks5MethodChoiceBytes) {
    return fail(ErrorKind::kProxy, "socks5: method selection is not 2 bytes long");
  }
  if (byte_at(bytes, 0) != kSocks5Version) {
    return bad_version(byte_at(bytes, 0));
  }
  const std::uint8_t method = byte_at(bytes, 1);
  if (method == kSocks5NoAcceptableMethod) {
    return fail(ErrorKind::kProxy,
                "socks5: proxy accepted none of the offered authentication methods");
  }
  // Taken whatever `password_offered` says; only the username/password method depends on that
  // flag.
  if (method == static_cast<std::uint8_t>(Socks5Method::kNoAuthentication)) {
    return Socks5Method::kNoAuthentication;
  }
  if (method == static_cast<std::uint8_t>(Socks5Method::kUsernamePassword) && password_offered) {
    return Socks5Method::kUsernamePassword;
  }
  return fail(ErrorKind::kProxy,
              "socks5: proxy chose authentication method " + hex_byte(method) + ", not offered");
}

Result<void> parse_socks5_auth_reply(std::string_view bytes) {
  if (bytes.size() != kSocks5AuthReplyBytes) {
    return fail(ErrorKind::kProxy, "socks5: authentication answer is not 2 bytes long");
  }
  // RFC 1929 puts version 1 here; some servers answer with the SOCKS version instead, so both
  // are taken.
  const std::uint8_t version = byte_at(bytes, 0);
  if (version != 0x01 && version != kSocks5Version) {
    return fail(ErrorKind::kProxy, "socks5: proxy answered authentication with version " +
                                       std::to_string(version) + ", not 1");
  }
  if (byte_at(bytes, 1) != 0x00) {
    return fail(ErrorKind::kProxy, "socks5: username/password authentication failed");
  }
  return {};
}

Result<std::variant<Socks5Reply, Socks5ReplyNeedsBytes>> scan_socks5_reply(std::string_view bytes) {
  using Scan = std::variant<Socks5Reply, Socks5ReplyNeedsBytes>;
  // Checked before the length, so that a peer speaking another protocol fails on its first byte
  // instead of being asked for more. Empty input passes on to the request for 4 bytes.
  if (!bytes.empty() && byte_at(bytes, 0) != kSocks5Version) {
    return bad_version(byte_at(bytes, 0));
  }
  if (bytes.size() < kReplyFixedBytes) {
    return Scan(Socks5ReplyNeedsBytes{kReplyFixedBytes});
  }
  std::size_t address_bytes = 0;
  switch (const std::uint8_t address_type = byte_at(bytes, 3)) {
    case kAddressIpv4:
      address_bytes = 4;
      break;
    case kAddressIpv6:
      address_bytes = 16;
      break;
    case kAddressDomainName:
      // The name's length is the fifth byte, so it must have arrived before it can be read. The
      // total asked for here is provisional and grows once the length is known.
      if (bytes.size() < kReplyFixedBytes + 1) {
        return Scan(Socks5ReplyNeedsBytes{kReplyFixedBytes + 1});
      }
      // The length byte counts as part of the address: a 3-byte name gives 4 here and a reply of 4
      // + 4 + 2 = 10 bytes, and a 255-byte name gives 262, which is kMaxSocks5ReplyBytes.
      address_bytes = 1 + std::size_t{byte_at(bytes, kReplyFixedBytes)};
      break;
    default:
      return fail(ErrorKind::kProxy,
                  "socks5: proxy replied with unknown address type " + hex_byte(address_type));
  }
  const std::size_t size = kReplyFixedBytes + address_bytes + kPortBytes;
  if (bytes.size() < size) {
    return Scan(Socks5ReplyNeedsBytes{size});
  }
  // The size tells the caller where the reply ends in a longer buffer.
  return Scan(Socks5Reply{byte_at(bytes, 1), size});
}

std::string socks5_reply_cause(std::uint8_t code) {
  switch (code) {
    case 0x01:
      return "general failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "ttl expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown reply code " + hex_byte(code);
  }
}

}  // namespace httpc
