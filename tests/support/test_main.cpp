// The entry point of every test program: the caller's environment is cleared of the settings
// that would steer the code under test before any test runs.

#include <gtest/gtest.h>

#include "support/process.hpp"

int main(int argc, char** argv) {
  orvel::testing::clearInheritedSettings();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
