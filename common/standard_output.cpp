#include "common/standard_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/errno_text.h"

namespace common {
namespace {

// True when standard output was closed at start and /dev/null stands in its place.
bool standard_output_was_closed = false;

[[noreturn]] void die_of_broken_pipe() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
  raise(SIGPIPE);
  // Unreachable unless the signal could not end the process.
  _exit(128 + SIGPIPE);
}

// Waits, without a time limit, until standard output takes bytes again: a descriptor that the
// parent left O_NONBLOCK behaves as a blocking one would. Returns the errno of a failed poll, or 0.
int wait_until_writable() {
  pollfd output{.fd = STDOUT_FILENO, .events = POLLOUT, .revents = 0};
  while (poll(&output, 1, -1) < 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  // Readiness, an error or a hang-up: the next write says which (EPIPE for a reader gone).
  return 0;
}

}  // namespace

std::string WriteError::text() const {
  return "write /dev/stdout: " + errno_text(error_number);
}

void init_standard_output() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // open() returns the lowest free descriptor, which is `fd` itself.
    const int placeholder = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (placeholder != fd && placeholder >= 0) {
      close(placeholder);
    }
    if (fd == STDOUT_FILENO && placeholder == fd) {
      standard_output_was_closed = true;
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

std::expected<void, WriteError> write_standard_output(std::string_view bytes) {
  if (standard_output_was_closed) {
    return std::unexpected(WriteError{EBADF});
  }
  while (!bytes.empty()) {
    const ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EPIPE) {
        die_of_broken_pipe();
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (const int poll_error = wait_until_writable(); poll_error != 0) {
          return std::unexpected(WriteError{poll_error});
        }
        continue;
      }
      return std::unexpected(WriteError{errno});
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace common
