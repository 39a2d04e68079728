#include "httpc/base/shared_library.h"

#include <dlfcn.h>

#include "httpc/base/text.h"

namespace httpc {
namespace {

// The loader's reason names a file, which may sit anywhere (LD_LIBRARY_PATH): room for a path
// of PATH_MAX bytes and the words around it.
constexpr std::size_t kMaxShownReasonBytes = 4096 + 256;

}  // namespace

SharedLibrary::SharedLibrary(const char* file_name)
    : file_name_(file_name), handle_(::dlopen(file_name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
  if (handle_ == nullptr) {
    fail_with_loader_reason();
  }
}

void* SharedLibrary::symbol(const char* name) {
  if (!failure_.empty()) {
    return nullptr;
  }
  ::dlerror();  // clears an earlier report, so that the one read below is this lookup's
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) {
    fail_with_loader_reason();
  }
  return found;
}

void SharedLibrary::fail_with_loader_reason() {
  const char* reason = ::dlerror();
  failure_ = reason != nullptr && *reason != '\0' ? reason : "unknown reason";
}

Result<void> SharedLibrary::outcome() const {
  if (failure_.empty()) {
    return {};
  }
  return fail(ErrorKind::kIo, "cannot load " + escaped(file_name_) + ": " +
                                  escaped(failure_, kMaxShownReasonBytes));
}

}  // namespace httpc
