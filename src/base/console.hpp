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

// The next step after a failure, on standard error so that standard output keeps the messages
// that scripts read.
inline void printHint(std::string_view text) {
  std::fflush(stdout);
  std::fputs("hint: ", stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace orvel::base
