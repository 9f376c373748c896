#pragma once
// The prompts read the process's own standard input through a reader that lives as long as the
// process, so each prompt test runs the prompt in a forked child whose standard input and output
// are a pipe or a pseudo-terminal, and reads back what the child printed and answered.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace orvel::prompt::testing {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kPatience{10};

inline void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write failed");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads from fd until end of file, until `until` (when not empty) has appeared, or until the
// deadline; a pseudo-terminal master reports EIO once the last slave is closed.
inline std::string readFrom(int fd, Clock::time_point deadline, std::string_view until = {}) {
  std::string out;
  while (until.empty() || out.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Polls without sleeping longer than a millisecond at a time.
inline bool waitUntil(const std::function<bool()>& condition, Clock::time_point deadline) {
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The child's wait status, or nothing when it did not end in time (it is then killed).
inline std::optional<int> waitForExit(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline);
  if (ended) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

inline std::string describeStatus(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return std::string("signal ") + ::strsignal(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

// Runs body in a child whose standard input and output are set up by `attach`; the text body
// returns comes back through a pipe of its own. The child never returns into the test runner.
inline pid_t forkChild(const std::function<void()>& attach,
                       const std::function<std::string()>& body, int& resultFd) {
  int result[2];
  if (::pipe(result) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(result[0]);
    attach();
    std::string answer = body();
    std::fflush(stdout);
    writeAll(result[1], answer);
    ::_exit(0);
  }
  ::close(result[1]);
  resultFd = result[0];
  return pid;
}

struct PipedRun {
  std::optional<int> status;
  std::string out;     // everything the child wrote on standard output
  std::string answer;  // what body returned
};

// Runs body with `input` on standard input (closed after it) and standard output captured.
inline PipedRun runWithInput(const std::string& input, const std::function<std::string()>& body) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  int resultFd = -1;
  pid_t pid = forkChild(
      [&] {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
      },
      body, resultFd);
  ::close(in[0]);
  ::close(out[1]);
  // A child that stops reading early must not end the test runner with SIGPIPE.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  try {
    writeAll(in[1], input);
  } catch (const std::runtime_error&) {
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(in[1]);
  auto deadline = Clock::now() + kPatience;
  PipedRun run;
  run.out = readFrom(out[0], deadline);
  run.answer = readFrom(resultFd, deadline);
  run.status = waitForExit(pid, deadline);
  ::close(out[0]);
  ::close(resultFd);
  return run;
}

// A pseudo-terminal pair. The test keeps its own descriptor of the slave (not as controlling
// terminal) to look at the terminal settings while the child uses it.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slaveName_ = ::ptsname(master_);
    slave_ = ::open(slaveName_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) throw std::runtime_error("cannot open " + slaveName_);
  }
  ~PseudoTerminal() {
    ::close(slave_);
    ::close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int master() const { return master_; }

  termios settings() const {
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) throw std::runtime_error("tcgetattr failed");
    return t;
  }
  bool echoes() const { return (settings().c_lflag & ECHO) != 0; }

  // Runs body in a child in a session of its own whose controlling terminal, standard input and
  // standard output are this terminal, so keys typed on the master reach it as from a keyboard.
  pid_t start(const std::function<std::string()>& body, int& resultFd) const {
    return forkChild(
        [&] {
          ::setsid();
          int fd = ::open(slaveName_.c_str(), O_RDWR);
          if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(120);
          ::dup2(fd, STDIN_FILENO);
          ::dup2(fd, STDOUT_FILENO);
          ::close(fd);
          ::close(slave_);
          ::close(master_);
        },
        body, resultFd);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slaveName_;
};

}  // namespace orvel::prompt::testing
