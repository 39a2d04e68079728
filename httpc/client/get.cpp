#include "httpc/client/client.h"

namespace httpc {

Result<Response> get(std::string_view url) {
  return fail(ErrorKind::kIo, "Get \"" + std::string(url) + "\": not implemented yet");
}

}  // namespace httpc
