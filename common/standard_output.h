#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace common {

// A failed write to standard output, carrying the errno it failed with.
struct WriteError {
  int error_number = 0;
  // For example "write /dev/stdout: no space left on device".
  std::string text() const;
};

// Sets up the process-wide standard-output discipline; call first thing in main.
// - Descriptors 0, 1 and 2 that are closed are occupied (by /dev/null, opened read-only), so no
//   socket or file opened later can take their place. A write to standard output that was closed
//   still fails (EBADF is reported as if the descriptor were closed).
// - SIGPIPE is ignored for the whole process, so a socket whose peer has gone can never kill it;
//   write_standard_output() raises it itself when standard output is a broken pipe.
void init_standard_output();

// Writes all of `bytes` to standard output with write(2), no buffering: partial writes are
// continued, EINTR retried, and EAGAIN (standard output left non-blocking by the parent) waited
// out by poll(2) with no time limit, as a blocking write would wait. On EPIPE the default action of
// SIGPIPE is restored and the signal raised, so the process ends by it; the function returns only
// for other failures.
std::expected<void, WriteError> write_standard_output(std::string_view bytes);

}  // namespace common
