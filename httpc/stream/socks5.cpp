#include "httpc/stream/socks5.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <variant>

#include "httpc/base/socks5_reply.h"
#include "httpc/base/text.h"

namespace httpc {
namespace {

// RFC 1928 section 4: the CONNECT command and the address types of a request.
constexpr char kCommandConnect = 0x01;
constexpr char kAddressIpv4 = 0x01;
constexpr char kAddressDomainName = 0x03;
constexpr char kAddressIpv6 = 0x04;

// A name, a user and a password each go behind one length byte.
constexpr std::size_t kMaxFieldBytes = 255;

// RFC 1929 section 2: the version of the username/password sub-negotiation.
constexpr char kAuthVersion = 0x01;

std::unexpected<Error> timed_out() {
  return fail(ErrorKind::kTimeout, "socks5: proxy handshake timed out");
}

// Reads from `stream` until `bytes` holds `total` bytes, never reading past them, so that the
// bytes after the proxy's messages stay in the stream for the tunnel.
Result<void> read_up_to(Stream& stream, std::string& bytes, std::size_t total, Deadline deadline,
                        std::string_view awaited) {
  std::array<char, kMaxSocks5ReplyBytes> chunk;
  while (bytes.size() < total) {
    if (deadline.expired()) {
      return timed_out();
    }
    const std::size_t wanted = std::min(total - bytes.size(), chunk.size());
    const Result<std::size_t> count = stream.read_some(std::span(chunk).first(wanted), deadline);
    if (!count) {
      return std::unexpected(count.error().with_context("socks5"));
    }
    if (*count == 0) {
      return fail(ErrorKind::kProxy, "socks5: proxy closed the connection " + std::string(awaited));
    }
    bytes.append(chunk.data(), *count);
  }
  return {};
}

Result<void> send(Stream& stream, std::string_view bytes, Deadline deadline) {
  if (deadline.expired()) {
    return timed_out();
  }
  if (Result<void> sent = stream.write_all(bytes, deadline); !sent) {
    return std::unexpected(sent.error().with_context("socks5"));
  }
  return {};
}

void append_port(std::string& message, std::uint16_t port) {
  message += static_cast<char>(port >> 8);
  message += static_cast<char>(port & 0xff);
}

// RFC 1928 section 4: VER CMD RSV ATYP DST.ADDR DST.PORT.
Result<std::string> connect_request(std::string_view host, HostKind kind, std::uint16_t port) {
  std::string request = {static_cast<char>(kSocks5Version), kCommandConnect, 0x00};
  switch (kind) {
    case HostKind::kName:
      if (host.empty() || host.size() > kMaxFieldBytes) {
        return fail(ErrorKind::kProxy, "socks5: host name " +
                                           quote_start(host, kMaxShownHostBytes) +
                                           " is not 1 to 255 bytes long");
      }
      request += kAddressDomainName;
      request += static_cast<char>(host.size());
      request += host;
      break;
    case HostKind::kIpv4: {
      std::array<char, 4> address;
      if (inet_pton(AF_INET, std::string(host).c_str(), address.data()) != 1) {
        return fail(ErrorKind::kProxy, "socks5: invalid IPv4 address " + quote(host));
      }
      request += kAddressIpv4;
      request.append(address.data(), address.size());
      break;
    }
    case HostKind::kIpv6: {
      std::array<char, 16> address;
      if (inet_pton(AF_INET6, std::string(host).c_str(), address.data()) != 1) {
        return fail(ErrorKind::kProxy, "socks5: invalid IPv6 address " + quote(host));
      }
      request += kAddressIpv6;
      request.append(address.data(), address.size());
      break;
    }
  }
  append_port(request, port);
  return request;
}

// Why `credentials` cannot form an RFC 1929 login, whose user and password take 1 to 255 bytes
// each, or nullopt when they can.
std::optional<std::string_view> login_misfit(const Credentials& credentials) {
  if (credentials.user.empty()) {
    return "the user name in the proxy address is empty";
  }
  if (credentials.user.size() > kMaxFieldBytes) {
    return "the user name in the proxy address is longer than 255 bytes";
  }
  if (credentials.password.empty()) {
    return "the password in the proxy address is empty";
  }
  if (credentials.password.size() > kMaxFieldBytes) {
    return "the password in the proxy address is longer than 255 bytes";
  }
  return std::nullopt;
}

// RFC 1929 section 2: VER ULEN UNAME PLEN PASSWD, for credentials that fit.
std::string auth_request(const Credentials& credentials) {
  std::string request = {kAuthVersion, static_cast<char>(credentials.user.size())};
  request += credentials.user;
  request += static_cast<char>(credentials.password.size());
  request += credentials.password;
  return request;
}

// RFC 1928 section 3: VER NMETHODS METHODS.
std::string greeting(bool offer_password) {
  std::string message = {static_cast<char>(kSocks5Version), 0x01,
                         static_cast<char>(Socks5Method::kNoAuthentication)};
  if (offer_password) {
    message[1] = 0x02;
    message += static_cast<char>(Socks5Method::kUsernamePassword);
  }
  return message;
}

// Whether the proxy's method selection turns down "no authentication" in a way that asks for a
// login: no acceptable method, or username/password chosen when it was not offered.
bool wants_login(std::string_view choice) {
  const auto method = static_cast<std::uint8_t>(choice[1]);
  return static_cast<std::uint8_t>(choice[0]) == kSocks5Version &&
         (method == kSocks5NoAcceptableMethod ||
          method == static_cast<std::uint8_t>(Socks5Method::kUsernamePassword));
}

std::unexpected<Error> refused(std::string_view target, std::uint8_t code) {
  return fail(ErrorKind::kProxy,
              "socks5: connect to " + std::string(target) + " failed: " + socks5_reply_cause(code));
}

// Reads the reply to CONNECT, exactly to its last byte, and fails unless the proxy connected.
Result<void> await_reply(Stream& stream, std::string_view target, Deadline deadline) {
  std::string reply;
  for (;;) {
    const auto scan = scan_socks5_reply(reply);
    if (!scan) {
      return std::unexpected(scan.error());
    }
    if (const auto* complete = std::get_if<Socks5Reply>(&*scan)) {
      if (complete->code != 0) {
        return refused(target, complete->code);
      }
      return {};
    }
    const std::size_t needed = std::get<Socks5ReplyNeedsBytes>(*scan).total;
    const std::string_view awaited =
        reply.empty() ? "before answering CONNECT" : "in the middle of its reply to CONNECT";
    if (Result<void> read = read_up_to(stream, reply, needed, deadline, awaited); !read) {
      // A proxy may close right after a failure code without sending the bound address; the
      // code is then the more useful text.
      if (reply.size() >= 2 && reply[1] != 0) {
        return refused(target, static_cast<std::uint8_t>(reply[1]));
      }
      return read;
    }
  }
}

}  // namespace

Result<std::unique_ptr<Stream>> open_socks5(std::unique_ptr<Stream> proxy_stream,
                                            std::string_view target_host, HostKind kind,
                                            std::uint16_t port,
                                            const std::optional<Credentials>& credentials,
                                            Deadline deadline) {
  // The request is built first, so that a target that does not fit fails before anything
  // reaches the proxy.
  const Result<std::string> request = connect_request(target_host, kind, port);
  if (!request) {
    return std::unexpected(request.error());
  }
  // "No authentication" is always offered, and a login too when the credentials can form one:
  // a proxy that needs none then takes any value. Only a proxy that insists on a login that
  // the value cannot give fails for it, and the error says what the value lacks.
  const std::optional<std::string_view> misfit =
      credentials ? login_misfit(*credentials) : std::nullopt;
  const bool offer_login = credentials && !misfit;

  Stream& stream = *proxy_stream;
  if (Result<void> sent = send(stream, greeting(offer_login), deadline); !sent) {
    return std::unexpected(sent.error());
  }
  std::string choice;
  if (Result<void> read = read_up_to(stream, choice, kSocks5MethodChoiceBytes, deadline,
                                     "before choosing an authentication method");
      !read) {
    return std::unexpected(read.error());
  }
  const Result<Socks5Method> method = parse_socks5_method_choice(choice, offer_login);
  if (!method) {
    if (misfit && wants_login(choice)) {
      return fail(ErrorKind::kProxy,
                  "socks5: proxy requires a username/password login, and " + std::string(*misfit));
    }
    return std::unexpected(method.error());
  }

  if (*method == Socks5Method::kUsernamePassword) {
    if (Result<void> sent = send(stream, auth_request(*credentials), deadline); !sent) {
      return std::unexpected(sent.error());
    }
    std::string answer;
    if (Result<void> read = read_up_to(stream, answer, kSocks5AuthReplyBytes, deadline,
                                       "during username/password authentication");
        !read) {
      return std::unexpected(read.error());
    }
    if (Result<void> accepted = parse_socks5_auth_reply(answer); !accepted) {
      return std::unexpected(accepted.error());
    }
  }

  if (Result<void> sent = send(stream, *request, deadline); !sent) {
    return std::unexpected(sent.error());
  }
  if (Result<void> connected = await_reply(stream, host_port(target_host, port), deadline);
      !connected) {
    return std::unexpected(connected.error());
  }
  return proxy_stream;
}

}  // namespace httpc
