// No exception leaves main: each kind ends as a message and the status of a failed command.

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "app.hpp"

namespace orvel {
namespace {

TEST(RunGuarded, ExceptionsBecomeAMessageAndStatus255) {
  struct Case {
    std::string name;
    std::function<int()> body;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"returns normally", [] { return 7; }, 7, ""},
      {"out of memory", []() -> int { throw std::bad_alloc(); }, 255, "out of memory\n"},
      {"array too long",
       []() -> int {
         // What operator new[] throws for a size it cannot represent.
         throw std::bad_array_new_length();
       },
       255, "out of memory\n"},
      {"standard exception", []() -> int { throw std::runtime_error("map::at"); }, 255,
       "unexpected error - map::at\n"},
      {"exception without text", []() -> int { throw std::runtime_error(""); }, 255,
       "unexpected error\n"},
      {"anything else", []() -> int { throw 42; }, 255, "unexpected error\n"},
      {"output before the exception stays first",
       []() -> int {
         std::fputs("partial line", stdout);
         throw std::logic_error("broken");
       },
       255, "partial lineunexpected error - broken\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    const int status = runGuarded(c.body);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
}  // namespace orvel
