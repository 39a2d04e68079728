#include "httpc/stream/openssl_init.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include <mutex>

#include <openssl/engine.h>
#include <openssl/ssl.h>
#include <openssl/sslerr_legacy.h>

namespace httpc {
namespace {

// Whether an engine that the configuration loaded offers ciphers. libssl may look the cipher of
// an engine set as a cipher's default up in the legacy table of cipher names, so the table is
// filled then, as it always was.
bool engine_offers_ciphers() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  for (ENGINE* engine = ENGINE_get_first(); engine != nullptr; engine = ENGINE_get_next(engine)) {
    if (ENGINE_get_ciphers(engine) != nullptr) {
      ENGINE_free(engine);
      return true;
    }
  }
  return false;
#pragma GCC diagnostic pop
}

}  // namespace

void init_openssl() {
  static const bool started = [] {
    const char* path = std::getenv("OPENSSL_CONF");
    struct stat status {};
    const bool skip_configuration =
        path != nullptr && (::stat(path, &status) != 0 || !S_ISREG(status.st_mode));
    // No clean-up at exit: the process ends, and nothing is left for it to write.
    const std::uint64_t configuration =
        skip_configuration ? OPENSSL_INIT_NO_LOAD_CONFIG : OPENSSL_INIT_LOAD_CONFIG;
    // A failure shows in the first OpenSSL call that needs what did not start.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | configuration, nullptr) != 1) {
      return false;
    }
    // libssl's error texts wait for an error to show (load_openssl_error_texts). The legacy
    // table of cipher names is left unfilled unless an engine offers ciphers: libssl fetches its
    // ciphers from the providers by name, and filling the table, then copying it into the
    // providers' names, costs a tenth of a fetch's instructions. (Digests stay: verification
    // takes a signature's strength from the legacy digest table.)
    std::uint64_t options =
        OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_SSL_STRINGS | configuration;
    if (!engine_offers_ciphers()) {
      options |= OPENSSL_INIT_NO_ADD_ALL_CIPHERS;
    }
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
