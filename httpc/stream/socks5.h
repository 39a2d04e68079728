#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "httpc/base/deadline.h"
#include "httpc/base/error.h"
#include "httpc/base/url.h"
#include "httpc/stream/stream.h"

namespace httpc {

// Asks the SOCKS5 proxy at the other end of `proxy_stream` (RFC 1928) to connect to
// `target_host`:`port`, and returns `proxy_stream`, which then carries the tunnel: the proxy's
// reply is consumed up to its last byte and nothing past it is read.
//
// `target_host` is the host as sent on the wire, as `kind` says: a name (at most 255 bytes), sent
// as a name so that the proxy resolves it, or an IPv4 or IPv6 literal (IPv6 without brackets).
// The greeting always offers no authentication, and username/password (RFC 1929) as well when
// `credentials` can form a login: a user and a password of 1 to 255 bytes each. The whole
// exchange ends by `deadline`.
//
// Fails with kProxy, in a text starting "socks5: ", when the target does not fit the request
// (nothing is sent then), when the proxy accepts none of the offered methods (`socks5: proxy
// requires a username/password login, and the password in the proxy address is empty` when
// `credentials` could not form the login it asks for), rejects the credentials, refuses the
// connection (`socks5: connect to example.com:443 failed: connection refused`), sends a malformed
// answer, or closes before it is complete; with kTimeout when `deadline` passes; and with the proxy
// stream's own error, in context, when reading or writing fails.
Result<std::unique_ptr<Stream>> open_socks5(std::unique_ptr<Stream> proxy_stream,
                                            std::string_view target_host, HostKind kind,
                                            std::uint16_t port,
                                            const std::optional<Credentials>& credentials,
                                            Deadline deadline);

}  // namespace httpc
