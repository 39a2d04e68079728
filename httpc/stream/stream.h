#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "httpc/base/deadline.h"
#include "httpc/base/error.h"

namespace httpc {

// A write that no caller's deadline covers, made on the connection's own account (HTTP/2's
// answers to the server's frames, TLS's answers written while a read runs, a KeyUpdate among
// them), may wait this long for the peer to take its bytes. Longer means a peer that stopped
// reading, perhaps while it floods us: blocked in that write we would never read again, so the
// connection fails instead.
inline constexpr std::chrono::seconds kWriteStallLimit{15};

// A bidirectional byte stream: a TCP connection, TLS over a lower stream, a proxy tunnel. Each
// stream owns the stream below it. Errors keep the lowest layer's cause: a reset under TLS is
// reported as a reset (kConnectionReset), an expired deadline as kTimeout naming the step.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into `buffer` (which is not empty), waiting until `deadline`.
  // Returns the count read, or 0 for a clean end of stream: the peer closed its side in order
  // (for TLS, a close_notify, or a TCP close without one where a record ends; never a reset).
  virtual Result<std::size_t> read_some(std::span<char> buffer, Deadline deadline) = 0;

  // Writes all of `bytes` or fails, waiting until `deadline`.
  virtual Result<void> write_all(std::string_view bytes, Deadline deadline) = 0;

  // The application protocol the topmost TLS layer negotiated ("h2", "http/1.1"), or empty.
  virtual std::string_view negotiated_protocol() const { return {}; }

  // True when a read would not wait: bytes, an end of stream or an error are already there at
  // this layer or below it. Each layer checks what it holds itself (TLS: records received and
  // not yet read, a close seen) and then asks the layer below; the socket answers by a poll that
  // does not wait, so a reset or a FIN counts as much as a byte. On a connection that has no
  // request outstanding, a true answer means the peer sent something unasked or closed: the
  // connection must not carry another request. Never reads, never waits.
  virtual bool has_pending_input() const = 0;

  // Marks the point of the input from which data_arrived_since_mark() counts. A codec marks it
  // as a request goes out, to tell afterwards whether the server can have begun to answer.
  virtual void mark_input() = 0;

  // True when, since mark_input(), something arrived that may carry bytes for the reader. Each
  // layer answers from what it alone can see, and one that can classify its input does not ask
  // the layer below: the socket counts every byte; TLS counts every record begun, whole or not,
  // but for whole records that provably carry none (a close_notify alert, a handshake message
  // such as a session ticket or a KeyUpdate). A FIN or a reset is no data. Bytes that arrived
  // and that no read has taken yet count too: a write that fails on a reset leaves the
  // server's answer, if it sent one, unread below. Before any mark the count runs from the start
  // of the stream.
  virtual bool data_arrived_since_mark() const = 0;

  // True when bytes have arrived that no read has taken yet, at this layer or below: in the
  // socket's receive queue (which keeps them after a reset), a tunnel's early bytes, records TLS
  // has read ahead. A FIN or a reset alone is none. Never reads, never waits.
  virtual bool holds_unread_bytes() const = 0;
};

}  // namespace httpc
