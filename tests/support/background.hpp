#pragma once
// A program run in the background, for tests that act on it while it runs: send it a signal,
// look at what it left on disk mid-way, or read its /proc entries.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace orvel::testing {

struct Ended {
  bool signalled = false;  // ended by a signal (then code is the signal number)
  int code = -1;           // exit status, or the signal number
  std::string out;
  std::string err;
  bool timedOut = false;  // killed at the end of the wait (the test is failed as well)
};

struct BackgroundOptions {
  // The program runs under this uid, with the same number as gid and no supplementary groups.
  std::optional<uid_t> runAs;
  // Ignored from the start, as nohup does for SIGHUP; all other signals have their defaults.
  std::vector<int> ignoredSignals;
  // Regular files cannot grow past this many bytes (ulimit -f); 0: no limit set.
  size_t fileSizeLimit = 0;
};

class Background {
 public:
  // Starts program with options.args, options.env, options.unsetEnv and options.cwd (input and
  // timeout are not used: standard input is /dev/null).
  Background(const std::string& program, const RunOptions& options,
             const BackgroundOptions& background = {});
  // Kills the program if it still runs.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the end, killing the program after timeoutSeconds.
  Ended wait(int timeoutSeconds = 60);
  // Waits until the program has ended, without collecting it (wait() still does that), so that a
  // signal sent now is certain to come after the end; false when it still runs after
  // timeoutSeconds.
  bool awaitEnd(int timeoutSeconds = 60) const;

 private:
  TempDir output_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs the built orvel in the background with a fake home.
std::unique_ptr<Background> startOrvel(const FakeHome& home, std::vector<std::string> args,
                                       std::map<std::string, std::string> env = {},
                                       const std::string& cwd = {},
                                       const BackgroundOptions& background = {});

}  // namespace orvel::testing
