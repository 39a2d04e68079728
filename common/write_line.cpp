#include "common/write_line.h"

#include "common/standard_output.h"

namespace common::detail {

void write_joined_line(std::string& line) {
  line.push_back('\n');
  // One write(2) for the whole line; write_standard_output continues only if the kernel took
  // part of it.
  (void)write_standard_output(line);
}

}  // namespace common::detail
