#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "httpc/base/deadline.h"
#include "httpc/base/error.h"
#include "httpc/stream/idle_work.h"
#include "httpc/stream/stream.h"

namespace httpc {

// An attempt at one of several addresses gets at least this long, time permitting.
inline constexpr Clock::duration kMinimumAttemptTime = std::chrono::seconds(2);
// When a name has addresses of both families, the family of the resolver's first answer gets
// this head start before the other family is tried too (RFC 8305).
inline constexpr Clock::duration kFallbackFamilyDelay = std::chrono::milliseconds(300);
// Keep-alive probes start after this much idle time and repeat at this interval.
inline constexpr int kKeepAliveSeconds = 30;
// Addresses past this many are never tried: far more than any resolver gives for one name, it
// bounds only an absurd list (a hosts file gone wrong). Every address within it is tried while
// the deadline lasts; when all of them fail and some were left out, the error says so.
inline constexpr std::size_t kMaxAddresses = 1024;

// How long one connection attempt may take when `time_left` remains for `addresses_left`
// addresses (counting the one about to be tried, at least 1): an even share of the time left,
// but no less than kMinimumAttemptTime, and never more than `time_left`.
Clock::duration attempt_time(Clock::duration time_left, std::size_t addresses_left);

// Resolves `host` (Host::canonical: an ASCII name, or an IPv4 or IPv6 literal without brackets)
// through the system resolver and connects to `port` on its addresses, all by `deadline`. With
// addresses of both families the two families race; within one, addresses are tried in turn,
// each attempt limited by attempt_time(), up to kMaxAddresses in all. The socket has TCP_NODELAY
// and keep-alive set.
// Errors: kResolve "lookup nosuch.example: no such host"; kConnect
// "dial tcp 127.0.0.1:443: connect: connection refused" (the first address's failure when all
// fail, with "; only the first 1024 of 1500 addresses were tried" when kMaxAddresses cut the
// list); kTimeout "dial tcp 192.0.2.1:443: i/o timeout" or "lookup example.com: i/o timeout".
// `while_waiting` runs on the calling thread the first time the dial waits (for the lookup
// thread, or for a connect in flight), else just before a successful dial returns: a successful
// dial has always run it, a failed one may not have. It runs inside the deadline as the wait it
// fills would: every wait after it ends by the same deadline, shortened by the time it took, so
// it must be bounded work (CPU and local files, never the network).
Result<std::unique_ptr<Stream>> dial(std::string_view host, std::uint16_t port, Deadline deadline,
                                     IdleWork while_waiting = {});

// dial() without the lookup: connects to `port` on `addresses` (IP literals, in the order a
// resolver would have returned them) under the same rules. Each must be a valid literal.
Result<std::unique_ptr<Stream>> dial_addresses(std::span<const std::string> addresses,
                                               std::uint16_t port, Deadline deadline,
                                               IdleWork while_waiting = {});

}  // namespace httpc
