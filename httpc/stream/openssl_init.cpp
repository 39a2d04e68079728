#include "httpc/stream/openssl_init.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include <openssl/ssl.h>

namespace httpc {

void init_openssl() {
  static const bool started = [] {
    const char* path = std::getenv("OPENSSL_CONF");
    struct stat status {};
    const bool skip_configuration =
        path != nullptr && (::stat(path, &status) != 0 || !S_ISREG(status.st_mode));
    const std::uint64_t options = skip_configuration ? OPENSSL_INIT_NO_LOAD_CONFIG : 0;
    // A failure shows in the first OpenSSL call that needs what did not start.
    return OPENSSL_init_ssl(options, nullptr) == 1;
  }();
  (void)started;
}

}  // namespace httpc
