#include "httpc/base/idna_library.h"

#include <dlfcn.h>

namespace httpc::idna_library {

namespace {

// The versioned symbol, as the linker would have bound it.
template <typename Function>
void bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlvsym(library, name, "IDN2_0.0.0"));
}

}  // namespace

const Functions& functions() {
  static const Functions loaded = [] {
    Functions found;
    // Kept loaded for the life of the process: its functions are called from anywhere.
    void* library = ::dlopen(kFileName, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
      return found;
    }
    bind(library, "idn2_lookup_u8", found.lookup_u8);
    bind(library, "idn2_free", found.free);
    bind(library, "idn2_strerror", found.strerror);
    return found.loaded() ? found : Functions{};
  }();
  return loaded;
}

}  // namespace httpc::idna_library
