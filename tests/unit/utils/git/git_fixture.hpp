#pragma once
// Shared by the provisioning tests: the console output of an in-process call, the test home and
// its Git configuration. Environment changes go through support/process_state.hpp's ScopedEnv.

#include <functional>
#include <string>

#include "base/error.hpp"
#include "support/process_state.hpp"

namespace orvel::testing {

struct Console {
  std::string out;
  std::string err;
};

// Runs fn with standard output and standard error sent to files, and returns what it wrote.
Console captureConsole(const std::function<void()>& fn);

// The temporary home that every test of this program runs under (HOME points at it before
// libgit2 first reads its configuration).
const std::string& testHome();

// Writes the user's global Git configuration; removed again by the returned guard.
class GlobalGitConfig {
 public:
  explicit GlobalGitConfig(const std::string& text);
  ~GlobalGitConfig();
  GlobalGitConfig(const GlobalGitConfig&) = delete;
  GlobalGitConfig& operator=(const GlobalGitConfig&) = delete;
};

struct Outcome {
  Status status;
  Console console;
};

// SetupRepo with its console output captured.
Outcome setupRepo(const std::string& dir, bool http, const std::string& rosVersion,
                  const std::string& type);

}  // namespace orvel::testing
