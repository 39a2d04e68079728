#include "httpc/stream/openssl_init.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include <mutex>

#include <openssl/ssl.h>
#include <openssl/sslerr_legacy.h>

namespace httpc {

void init_openssl() {
  static const bool started = [] {
    const char* path = std::getenv("OPENSSL_CONF");
    struct stat status {};
    const bool skip_configuration =
        path != nullptr && (::stat(path, &status) != 0 || !S_ISREG(status.st_mode));
    // No clean-up at exit: the process ends, and nothing is left for it to write. libssl's error
    // texts wait for an error to show (load_openssl_error_texts).
    std::uint64_t options = OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_SSL_STRINGS;
    if (skip_configuration) {
      options |= OPENSSL_INIT_NO_LOAD_CONFIG;
    }
    // A failure shows in the first OpenSSL call that needs what did not start.
    return OPENSSL_init_ssl(options, nullptr) == 1;
  }();
  (void)started;
}

void load_openssl_error_texts() {
  static std::once_flag loaded;
  std::call_once(loaded, [] {
  // The one call that loads them after OPENSSL_INIT_NO_LOAD_SSL_STRINGS: deprecated in
  // OpenSSL 3 but kept through its 3.x releases.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ERR_load_SSL_strings();
#pragma GCC diagnostic pop
  });
}

}  // namespace httpc
