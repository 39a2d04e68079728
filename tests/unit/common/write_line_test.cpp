#include "common/write_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct FakeError {
  std::string message;
  const std::string& text() const { return message; }
};

// Runs `write` with standard output redirected into a pipe and returns what reached the pipe.
std::string captured(void (*write)()) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  write();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  return out;
}

TEST(WriteLine, JoinsOperandsWithOneBlankAndEndsWithNewline) {
  struct Case {
    void (*write)();
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[] { common::write_line("Hello World"); }, "Hello World\n"},
      {[] { common::write_line("a", "b", "c"); }, "a b c\n"},
      // The separator is added even after an operand that already ends in a blank.
      {[] { common::write_line("Error: ", FakeError{"Get \"x\": boom"}); },
       "Error:  Get \"x\": boom\n"},
      {[] { common::write_line("", "x"); }, " x\n"},
      {[] { common::write_line("x", ""); }, "x \n"},
      {[] { common::write_line(""); }, "\n"},
      {[] { common::write_line(std::string("owned"), std::string_view("view")); }, "owned view\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captured(c.write), c.expected);
  }
}

}  // namespace
