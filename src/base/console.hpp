#pragma once
// Standard output is a pipe in tests and in CI: every write is flushed at once, so lines keep
// their order with prompts, child processes and an early exit.

#include <cstdio>
#include <string_view>

namespace orvel::base {

inline void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

inline void printLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace orvel::base
