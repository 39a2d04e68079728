#include "httpc/stream/tcp_stream.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <cerrno>
#include <utility>

#include "common/errno_text.h"
#include "httpc/stream/poll_wait.h"

namespace httpc {

TcpStream::TcpStream(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

TcpStream::~TcpStream() {
  ::close(fd_);
}

Error TcpStream::os_error(std::string_view operation, int error_number) const {
  const bool reset = error_number == ECONNRESET || error_number == EPIPE;
  return Error(reset ? ErrorKind::kConnectionReset : ErrorKind::kIo,
               std::string(operation) + " tcp " + peer_ + ": " + common::errno_text(error_number));
}

Result<std::size_t> TcpStream::read_some(std::span<char> buffer, Deadline deadline) {
  while (true) {
    // Try first, poll only when nothing is there: on a busy connection the data is usually
    // already waiting, and that saves a system call per read.
    const ssize_t received = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (received >= 0) {
      received_ += static_cast<std::uint64_t>(received);
      return static_cast<std::size_t>(received);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(os_error("read", errno));
    }
    if (auto ready = poll_wait(fd_, POLLIN, deadline, "read tcp " + peer_); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
  }
}

bool TcpStream::has_pending_input() const {
  pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A failing poll cannot vouch for the socket either.
  return ready != 0;
}

bool TcpStream::holds_unread_bytes() const {
  int queued = 0;
  // The count leaves out a FIN; a failing call cannot vouch for the queue.
  return ::ioctl(fd_, FIONREAD, &queued) != 0 || queued > 0;
}

Result<void> TcpStream::write_all(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(os_error("write", errno));
    }
    if (auto ready = poll_wait(fd_, POLLOUT, deadline, "write tcp " + peer_); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
  }
  return {};
}

}  // namespace httpc
