#include <malloc.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "common/exit_status.h"
#include "common/standard_output.h"
#include "common/write_line.h"
#include "httpc/client/client.h"
#include "httpc/stream/openssl_memory.h"

namespace {

constexpr std::string_view kPageUrl = PAGEFETCH_PAGE_URL;
constexpr std::string_view kErrorPrefix = "Error: ";
constexpr std::size_t kCopyBufferSize = 32 * 1024;

// Ends the run with `status` once the last byte is out. Freeing what the run built (the
// connection, its TLS state, the trust store, the TLS library's tables) would only delay the
// end, so the process ends at once; a build that checks for leaks at exit returns instead.
int finish(int status) {
#ifndef PAGEFETCH_NORMAL_EXIT
  ::_exit(status);
#endif
  return status;
}

}  // namespace

int main() {
#ifndef PAGEFETCH_NORMAL_EXIT
  // First, while OpenSSL has allocated nothing. A build that checks for leaks at exit keeps
  // OpenSSL on the C library's heap instead, where the checker sees each of its blocks.
  (void)httpc::pool_openssl_memory();
#endif
  // All allocations but the name lookup's come from this thread. The lookup's thread would get
  // a heap arena of its own (address space reserved, trimmed and made writable, which costs more
  // than the few hundred bytes it allocates); it shares this thread's instead.
  ::mallopt(M_ARENA_MAX, 1);
  common::init_standard_output();

  auto response = httpc::get(kPageUrl);
  if (!response) {
    common::write_line(kErrorPrefix, response.error());
    return finish(common::kExitFailure);
  }

  static std::array<char, kCopyBufferSize> buffer;
  for (;;) {
    const httpc::BodyRead read = response->read(buffer);
    if (read.count > 0) {
      auto written = common::write_standard_output(std::string_view(buffer.data(), read.count));
      if (!written) {
        common::write_line(kErrorPrefix, written.error());
        return finish(common::kExitFailure);
      }
    }
    if (read.error) {
      common::write_line(kErrorPrefix, *read.error);
      return finish(common::kExitFailure);
    }
    if (read.end) {
      return finish(common::kExitSuccess);
    }
  }
}
