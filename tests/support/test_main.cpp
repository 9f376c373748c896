// The entry point of every test program: the caller's environment is cleared of the settings
// that would steer the code under test before any test runs, and failure messages are bounded.

#include <gtest/gtest.h>

#include "support/bounded_failures.hpp"
#include "support/process.hpp"

int main(int argc, char** argv) {
  orvel::testing::clearInheritedSettings();
  ::testing::InitGoogleTest(&argc, argv);
  orvel::testing::boundFailureMessages();
  return RUN_ALL_TESTS();
}
