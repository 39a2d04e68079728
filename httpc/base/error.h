#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace httpc {

// What went wrong, for callers that act on the kind; the text is for people.
enum class ErrorKind {
  kInvalidUrl,           // a URL or reference that does not parse
  kResolve,              // the host name could not be resolved
  kConnect,              // TCP connection refused, unreachable, reset during connect
  kTimeout,              // a deadline of a logical step ran out (the text names the step)
  kTlsHandshakeTimeout,  // the TLS handshake did not finish in time
  kTls,                  // TLS failure other than certificate verification
  kCertificate,          // the peer's certificate was rejected
  kConnectionReset,      // the peer reset the connection
  kUnexpectedEof,        // the peer closed before the message was complete
  kProtocol,             // the peer broke the HTTP rules
  kHeadersTooLarge,      // the response head exceeded its limit
  kRedirect,             // the redirect chain could not be followed
  kProxy,                // the proxy could not be used or refused the tunnel
  kDecode,               // the content coding (gzip) is corrupt
  kIo,                   // any other failure of the operating system
  kRefused,              // the request was refused by policy before it was sent
};

// An error: a kind plus a lower-case text that names what failed and where.
class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // The same error with `context` and ": " in front of its text.
  Error with_context(std::string_view context) const& {
    return Error(kind_, std::string(context) + ": " + text_);
  }

 private:
  ErrorKind kind_;
  std::string text_;
};

// A value or the Error that kept it from being made. The class exists so that the attribute can
// stand on it: an ignored Result is a compile error, also for Result<void>. It adds no members, so
// it converts freely to and from std::expected<T, Error> (std::unexpected converts as for any
// expected).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;

  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error(kind, std::move(text)));
}

}  // namespace httpc
