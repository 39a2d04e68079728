#include "httpc/base/shared_library.h"

#include <string>

#include <gtest/gtest.h>

namespace httpc {
namespace {

using Puts = int (*)(const char*);

TEST(SharedLibrary, BindsTheFunctionsOfALibraryThatLoads) {
  SharedLibrary library("libc.so.6");
  Puts puts_function = nullptr;
  library.bind("puts", puts_function);
  EXPECT_TRUE(library.outcome().has_value());
  EXPECT_NE(puts_function, nullptr);
}

// A library that is missing, or one that lacks a function (an older version), fails with its
// name and the loader's reason, escaped; the first failure is the one kept, and no later bind
// sets anything.
TEST(SharedLibrary, FailsWithTheLoadersFirstReason) {
  struct Case {
    const char* file_name;
    const char* first_symbol;
    std::string expected_start;
    std::string expected_end;
  };
  const Case cases[] = {
      {"libhttpc-test-absent.so.0", "puts", "cannot load libhttpc-test-absent.so.0: ",
       "libhttpc-test-absent.so.0: cannot open shared object file: No such file or directory"},
      {"libhttpc-test\n\x1b[2Jabsent.so.0", "puts",
       "cannot load libhttpc-test\\n\\x1b[2Jabsent.so.0: ",
       "libhttpc-test\\n\\x1b[2Jabsent.so.0: cannot open shared object file: No such file or "
       "directory"},
      {"libc.so.6", "httpc_test_absent_function",
       "cannot load libc.so.6: ", "libc.so.6: undefined symbol: httpc_test_absent_function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    SharedLibrary library(c.file_name);
    Puts first = nullptr;
    Puts later = nullptr;
    library.bind(c.first_symbol, first);
    library.bind("puts", later);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(later, nullptr);
    const Result<void> outcome = library.outcome();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), ErrorKind::kIo);
    const std::string& text = outcome.error().text();
    EXPECT_TRUE(text.starts_with(c.expected_start)) << text;
    EXPECT_TRUE(text.ends_with(c.expected_end)) << text;
  }
}

}  // namespace
}  // namespace httpc
