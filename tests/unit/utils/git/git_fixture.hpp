#pragma once
// Shared by the provisioning tests: environment changes that are undone, and the console output
// of an in-process call.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace orvel::testing {

// Sets and unsets environment variables; the destructor restores every one as it was.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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
