#pragma once
// The local fleet-service simulator (build/fms-sim) as a child process, for as long as the object
// lives. Its address and one-time PIN come from its first lines of output; what it prints after
// that is read continuously, so that it never blocks on a full pipe.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvel::testing {

class Simulator {
 public:
  // Throws when the simulator does not report its address within 30 seconds.
  explicit Simulator(const std::vector<std::string>& options);
  // Ends it with SIGTERM, and with SIGKILL when it has not ended within five seconds.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const std::string& url() const { return url_; }
  const std::string& pin() const { return pin_; }
  // Everything it printed on standard output so far (the first 1 MiB).
  std::string output() const;
  // Whether it printed text within the patience. A line printed before the simulator answered
  // may still be on its way through the pipe when the tool, given the answer, has ended.
  bool printed(std::string_view text,
               std::chrono::seconds patience = std::chrono::seconds(30)) const;

 private:
  void drain();
  void stop();

  pid_t pid_ = -1;
  int out_ = -1;
  std::string url_;
  std::string pin_;
  mutable std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

}  // namespace orvel::testing
