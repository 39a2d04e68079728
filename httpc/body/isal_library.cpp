#include "httpc/body/isal_library.h"

#include "httpc/base/shared_library.h"

namespace httpc::isal_library {

// The library's symbols carry no version: each is bound by its plain name.
const Result<Functions>& functions() {
  static const Result<Functions> loaded = []() -> Result<Functions> {
    Functions found;
    SharedLibrary library(kFileName);
// The symbol's name is made from the member's, so that no function is bound to another's type.
#define HTTPC_BIND(prefix, member) library.bind(prefix #member, found.member)
    HTTPC_BIND("", crc32_gzip_refl);
    HTTPC_BIND("isal_", inflate_init);
    HTTPC_BIND("isal_", inflate_reset);
    HTTPC_BIND("isal_", inflate);
#undef HTTPC_BIND
    if (Result<void> bound = library.outcome(); !bound) {
      return std::unexpected(bound.error());
    }
    return found;
  }();
  return loaded;
}

}  // namespace httpc::isal_library
