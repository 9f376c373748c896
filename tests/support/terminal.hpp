#pragma once
// Running a program the way a person at a terminal does: standard error (and, if asked, standard
// output) on a pseudo-terminal of a chosen width, and what that terminal would show afterwards.

#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace orvel::testing {

struct TerminalOptions {
  int columns = 80;
  bool outputToo = false;  // standard output on the terminal as well, instead of a pipe
};

struct TerminalRun {
  int status = -1;        // exit status, or 128 + signal; -1 when the program was stopped for time
  std::string out;        // standard output when it is a pipe
  std::string terminal;   // every byte written to the terminal, as written
  bool timedOut = false;  // killed at the end of timeoutSeconds (the test is failed as well)
};

// Runs program in a session of its own whose controlling terminal is a new pseudo-terminal;
// standard input is /dev/null. The terminal passes output as a real one does (a line end becomes
// "\r\n").
TerminalRun runOnTerminal(const std::string& program, const RunOptions& options,
                          const TerminalOptions& terminal = {});

// Runs the built orvel with a fake home, like runOrvel.
TerminalRun runOrvelOnTerminal(const FakeHome& home, std::vector<std::string> args,
                               std::map<std::string, std::string> env,
                               const TerminalOptions& terminal = {});

// The lines a terminal shows after these bytes: carriage return, line feed and "erase to the end
// of the line" (ESC [ K) act, other escape sequences are dropped, and trailing blanks are trimmed.
std::vector<std::string> renderTerminal(std::string_view bytes);

}  // namespace orvel::testing
