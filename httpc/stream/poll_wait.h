#pragma once

#include <string_view>

#include "httpc/base/deadline.h"
#include "httpc/base/error.h"

namespace httpc {

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or has an error or hang-up pending
// (the caller's next system call then reports it), retrying on EINTR. When `deadline` passes
// first it fails with kTimeout and the text "<step>: i/o timeout", e.g. "read tcp 1.2.3.4:443".
// A failure of poll itself is kIo naming `step`.
Result<void> poll_wait(int fd, short events, Deadline deadline, std::string_view step);

}  // namespace httpc
