#pragma once

#include <string>

#include "httpc/base/error.h"

namespace httpc {

// A library opened with dlopen, for the dependencies that only some runs use: binds the
// functions the caller names and keeps the first failure, so that a broken installation fails
// the run that needs the library with one line that names it and the loader's reason. Opened
// once per file name for the life of the process (RTLD_NODELETE): its functions are called from
// anywhere, and nothing is ever unloaded.
class SharedLibrary {
 public:
  explicit SharedLibrary(const char* file_name);

  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Sets `function` to the library's function `name`; on a failure, this or an earlier one,
  // `function` is left as it is and the first failure is kept.
  template <typename Function>
  void bind(const char* name, Function& function) {
    if (void* found = symbol(name)) {
      function = reinterpret_cast<Function>(found);
    }
  }

  // Every bind so far succeeded; otherwise the error
  // "cannot load FILE_NAME: <the loader's reason, escaped>".
  Result<void> outcome() const;

 private:
  void* symbol(const char* name);
  void fail_with_loader_reason();

  const char* file_name_;
  void* handle_ = nullptr;
  std::string failure_;  // the loader's reason for the first failure, raw
};

}  // namespace httpc
