#include "httpc/client/connection_reuse.h"

#include <utility>

namespace httpc {

ConnectionKey key_for(const Url& target, const Host& host, const ProxyChoice& proxy) {
  return {target.scheme, host.canonical, target.effective_port(),
          proxy.kind == ProxyChoice::Kind::kDirect ? std::string() : proxy.proxy.to_string()};
}

void ConnectionReuse::set_aside(std::unique_ptr<Codec> codec, const ConnectionKey& key) {
  kept_ = std::move(codec);
  kept_key_ = key;
}

Result<ConnectionReuse::Exchange> ConnectionReuse::send(const ConnectionKey& key,
                                                        const Request& request, const Dial& dial) {
  std::unique_ptr<Codec> kept = std::move(kept_);
  // The body is given up only where the connection is to be kept: one that nobody will use is
  // closed without waiting on a byte of it.
  const bool usable =
      kept && kept_key_ == key && kept->may_carry_another_request() &&
      kept->discard_body(Deadline::after(kRedirectBodyWait), kMaxDiscardedRedirectBody) &&
      kept->ready_for_next_request();
  if (usable) {
    auto head = kept->start(request);
    if (head) {
      return Exchange{std::move(kept), std::move(*head)};
    }
    if (!kept->failed_before_response()) {
      return std::unexpected(std::move(head.error()));
    }
    // The server closed the idle connection as the request went out, the race every kept
    // connection runs, and nothing that can be an answer arrived: the request goes once more,
    // on a new connection.
  }
  kept.reset();
  auto codec = dial();
  if (!codec) {
    return std::unexpected(std::move(codec.error()));
  }
  auto head = (*codec)->start(request);
  if (!head) {
    return std::unexpected(std::move(head.error()));
  }
  return Exchange{std::move(*codec), std::move(*head)};
}

}  // namespace httpc
