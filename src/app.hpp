#pragma once
// The entry point's work: options, run parameters, the command table and the exit status.

#include <functional>

namespace orvel {

int runApp(int argc, char** argv);

// What main runs: the process is made non-dumpable before anything else, then runApp under
// runGuarded.
int runMain(int argc, char** argv);

// Runs body and returns its status. An exception that leaves body ends here: running out of
// memory prints "out of memory", any other exception "unexpected error - " and its text (or
// "unexpected error" alone), each on standard output with status 255.
int runGuarded(const std::function<int()>& body);

}  // namespace orvel
