// Compiled by the test compile.ignored_result_is_rejected, which expects the compiler to reject
// it: a Result, with a value or without, may not be ignored.
#include "httpc/base/error.h"

httpc::Result<void> step();
httpc::Result<int> count();

void ignores_both() {
  step();
  count();
}
