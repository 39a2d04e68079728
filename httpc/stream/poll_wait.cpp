#include "httpc/stream/poll_wait.h"

#include <poll.h>

#include <cerrno>
#include <string>

#include "common/errno_text.h"

namespace httpc {

Result<void> poll_wait(int fd, short events, Deadline deadline, std::string_view step) {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  while (true) {
    const int ready = ::poll(&entry, 1, deadline.poll_timeout_ms());
    if (ready > 0) {
      return {};
    }
    if (ready == 0) {
      // poll rounds up to whole milliseconds, so a zero return means the deadline has passed.
      if (deadline.expired()) {
        return fail(ErrorKind::kTimeout, std::string(step) + ": i/o timeout");
      }
      continue;
    }
    if (errno != EINTR) {
      return fail(ErrorKind::kIo, std::string(step) + ": poll: " + common::errno_text(errno));
    }
  }
}

}  // namespace httpc
