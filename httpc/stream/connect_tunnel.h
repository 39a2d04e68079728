#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "httpc/base/deadline.h"
#include "httpc/base/error.h"
#include "httpc/base/url.h"
#include "httpc/stream/stream.h"

namespace httpc {

// A proxy's answer to CONNECT, interim answers included, may be this long at most. The answer is
// a status line and a few fields, so the cap lies far below the one for responses.
inline constexpr std::size_t kMaxConnectAnswerBytes = 64 * 1024;

// Asks the HTTP proxy at the other end of `proxy_stream` for a tunnel to `target_authority`
// ("host:port", an IPv6 address in brackets) with an HTTP/1.1 CONNECT request (RFC 9110 section
// 9.3.6). `proxy_credentials`, when given, go as they stand (the caller percent-decodes them) as
// Basic credentials in a Proxy-Authorization field. Interim 1xx answers are skipped; the fields of
// the final answer are not looked at, as a 2xx answer to CONNECT has no body.
//
// On a 2xx answer returns the tunnel: a stream that owns `proxy_stream` and whose reads start with
// the first byte the proxy sent after its answer. The whole set-up ends by `deadline`.
//
// Fails with kProxy when the proxy answers with another status (`proxy refused CONNECT: 407
// Proxy Authentication Required`, the reason phrase as escaped() gives it; its body is not read),
// sends an answer that does not parse or is longer than kMaxConnectAnswerBytes, or closes before
// its answer is complete; with kTimeout when `deadline` passes; and with the proxy stream's own
// error, in context, when reading or writing fails.
Result<std::unique_ptr<Stream>> open_connect_tunnel(
    std::unique_ptr<Stream> proxy_stream, std::string_view target_authority,
    const std::optional<Credentials>& proxy_credentials, Deadline deadline);

}  // namespace httpc
