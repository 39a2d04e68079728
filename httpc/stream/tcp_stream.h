#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "httpc/base/deadline.h"
#include "httpc/base/error.h"
#include "httpc/stream/stream.h"

namespace httpc {

// A connected TCP socket. Error texts name the operation and the peer:
// "read tcp 127.0.0.1:443: connection reset by peer" (kConnectionReset),
// "write tcp [::1]:443: i/o timeout" (kTimeout), other OS failures kIo.
class TcpStream : public Stream {
 public:
  // Takes ownership of `fd`, a connected socket in non-blocking mode. `peer` is the remote
  // address as error texts show it: "127.0.0.1:443", "[::1]:443".
  TcpStream(int fd, std::string peer);
  ~TcpStream() override;

  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  Result<std::size_t> read_some(std::span<char> buffer, Deadline deadline) override;
  Result<void> write_all(std::string_view bytes, Deadline deadline) override;
  bool has_pending_input() const override;
  void mark_input() override { received_at_mark_ = received_; }
  bool data_arrived_since_mark() const override {
    return received_ > received_at_mark_ || holds_unread_bytes();
  }
  bool holds_unread_bytes() const override;

  int fd() const { return fd_; }
  const std::string& peer() const { return peer_; }

 private:
  Error os_error(std::string_view operation, int error_number) const;

  int fd_;
  std::string peer_;
  std::uint64_t received_ = 0;  // bytes read from the socket so far
  std::uint64_t received_at_mark_ = 0;
};

}  // namespace httpc
