#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "httpc/base/error.h"
#include "httpc/base/url.h"
#include "httpc/client/proxy_env.h"
#include "httpc/codec/codec.h"

namespace httpc {

// A redirect's body is read and dropped, to keep its connection for the next request, only when
// it ends within this many bytes; a longer one costs a new connection instead.
inline constexpr std::size_t kMaxDiscardedRedirectBody = 64 * 1024;
// ... and only when it ends within this time of being asked for. A body the server is sending
// has arrived, or arrives within a round trip or two on any link where reuse pays off; one that
// takes longer is stalled or slow, and a new connection (a handshake of a few round trips) is
// then cheaper than the wait, which would otherwise have no end.
inline constexpr auto kRedirectBodyWait = std::chrono::milliseconds(200);

// What a connection can be reused for: the same origin (scheme, host, port) through the same
// proxy.
struct ConnectionKey {
  std::string scheme;
  std::string host;  // Host::canonical: one host however its URLs spell it
  std::uint16_t port = 0;
  std::string proxy;  // the proxy's URL, empty for a direct connection
  bool operator==(const ConnectionKey&) const = default;
};

// `host` is host_of(target).
ConnectionKey key_for(const Url& target, const Host& host, const ProxyChoice& proxy);

// The one connection a redirect chain keeps from a redirect to the request it draws, and the
// rules for reusing it:
//   - a redirect's connection is kept only when the next request goes to the same key and the
//     codec says the connection could carry it (Codec::may_carry_another_request); else it is
//     closed at once, its body never read. A kept connection's body is given up with
//     Codec::discard_body, within kMaxDiscardedRedirectBody and kRedirectBodyWait;
//   - the kept connection carries the next request only when it is clean then
//     (Codec::ready_for_next_request): nothing unasked has arrived, no close, no GOAWAY, and an
//     HTTP/2 stream is free; a request that would have to wait for one is never queued, since
//     nothing bounds that wait;
//   - a request on a kept connection is sent once more, on a new connection, exactly when no
//     byte of its answer can have arrived (Codec::failed_before_response): after it was written,
//     the stream below the codec saw nothing that may carry data (Stream::data_arrived_since_mark,
//     counted under TLS, where a record cut short counts and only whole records that provably
//     carry none, close_notify or a session ticket, do not; bytes that a failed write left
//     unread in the socket count as arrived), and the connection then ended by
//     a close or a reset; or HTTP/2's GOAWAY (its last stream id) or REFUSED_STREAM shows the
//     stream untouched. Both protocols ask the stream rather than judge from what they decoded.
//     A new connection's failure is the request's failure: nothing else is ever sent again.
class ConnectionReuse {
 public:
  // Opens a new connection for the request at hand.
  using Dial = std::function<Result<std::unique_ptr<Codec>>()>;

  // A request's connection and the head of its final response.
  struct Exchange {
    std::unique_ptr<Codec> codec;
    ResponseHead head;
  };

  // Takes the connection of a redirect that came for `key`, its body not read. The next send()
  // uses or closes it; destroying this object closes it too.
  void set_aside(std::unique_ptr<Codec> codec, const ConnectionKey& key);

  // Sends `request`, whose target and proxy give `key`, and waits for its response head: over the
  // connection set aside when it is for `key` and can carry the request, else over a connection
  // from `dial`. The connection set aside is used or closed either way. Errors are those of
  // `dial` and Codec::start.
  Result<Exchange> send(const ConnectionKey& key, const Request& request, const Dial& dial);

 private:
  std::unique_ptr<Codec> kept_;
  ConnectionKey kept_key_;
};

}  // namespace httpc
