#include "common/exit_status.h"
#include "common/standard_output.h"
#include "common/write_line.h"

int main() {
  common::init_standard_output();
  common::write_line("Hello World");
  return common::kExitSuccess;
}
