/*
 * Starts a shell as session leader on a new pseudo-terminal and lets a test type to it and read
 * what it prints. The constructor opens both sides, forks, and waits for the first prompt. type()
 * writes to the master, while waitFor() pulls output through readSome() into screen_, which only
 * grows, so positions in it stay valid. reaped_ records that the shell has been waited for, so
 * that teardown leaves its pid alone after waitForExit(). Teardown finds the processes to kill by
 * their session in /proc.
 */
#include "support/shell_terminal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

namespace orvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The session of a process, from /proc/<pid>/stat; -1 when it cannot be read.
pid_t sessionOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return -1;
  // The command name may hold spaces and parentheses; the fields after it do not.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = -1;
  // For "42 (a b) T 1 42 40" the text after the last parenthesis gives state T, parent 1, group 42
  // and session 40.
  rest >> state >> ppid >> pgrp >> session;
  return static_cast<pid_t>(session);
}

}  // namespace

char processState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return '\0';
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '\0';
  // In "42 (sh) T 1" the last parenthesis is at 6, so the state letter is at 8.
  return stat[close + 2];
}

bool waitForProcessState(pid_t pid, char want, std::chrono::seconds patience) {
  const auto deadline = Clock::now() + patience;
  // The state is read before the clock, so even zero patience gets one look. Wanting '\0' waits
  // until the process is gone; one that ended but was not yet waited for still shows 'Z'.
  while (processState(pid) != want) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

ShellTerminal::ShellTerminal(std::vector<std::string> argv, const std::string& home) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const std::string slaveName = ::ptsname(master_);
  // Held open for the object's life: on Linux a read from the master fails once the last slave
  // descriptor is closed, and settings() reads through this one. O_NOCTTY keeps the terminal from
  // becoming the test program's own.
  slave_ = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("cannot open " + slaveName);

  // Everything the child needs is built before fork: the test program runs threads (the fake
  // service), so the child may only make async-signal-safe calls until it executes the shell.
  RunOptions options;
  options.args.assign(argv.begin() + 1, argv.end());
  options.env = {{"HOME", home},   {"PS1", std::string(kPrompt)},
                 {"TERM", "dumb"}, {"INPUTRC", "/dev/null"},
                 {"HISTFILE", ""}, {"LANG", "C.UTF-8"}};
  const ExecPlan plan(argv.at(0), options);

  shell_ = ::fork();
  if (shell_ < 0) throw std::runtime_error("fork failed");
  if (shell_ == 0) {
    ::setsid();
    int fd = ::open(slaveName.c_str(), O_RDWR);
    // TIOCSCTTY needs a session leader without a controlling terminal, hence setsid first. _exit
    // skips the exit handlers and stdio buffers copied from the test program.
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(120);
    ::dup2(fd, STDIN_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    resetSignalsInChild();
    plan.exec();
  }
  // A missing prompt does not throw; it leaves started_ false for the test to check.
  started_ = waitFor(kPrompt) != std::string::npos;
}

ShellTerminal::~ShellTerminal() {
  endSession();
  ::close(slave_);
  ::close(master_);
}

void ShellTerminal::endSession() {
  if (shell_ <= 0 || reaped_) return;
  // A job left stopped by a failed test would otherwise outlive the test program.
  std::vector<pid_t> members;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      // Jobs run in process groups of their own but share the shell's session, so this finds them
      // where a signal to the shell's group would miss them.
      if (sessionOf(static_cast<pid_t>(pid)) == shell_) members.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
  }
  for (pid_t pid : members) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(shell_, &status, 0);
  reaped_ = true;
}

void ShellTerminal::type(std::string_view keys) {
  while (!keys.empty()) {
    ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot type on the terminal");
    keys.remove_prefix(static_cast<size_t>(n));
  }
}

bool ShellTerminal::readSome(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A negative timeout would make poll wait without limit.
  if (left.count() <= 0) return false;
  pollfd p{master_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  // True tells the caller to try again, not that output came.
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  screen_.append(buf, static_cast<size_t>(n));
  return true;
}

size_t ShellTerminal::waitFor(std::string_view text, size_t from) {
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    if (from <= screen_.size()) {
      // The search starts at from again after each read, so a prompt that arrives as "orvel-te"
      // and "st$ " is still found.
      size_t at = screen_.find(text, from);
      if (at != std::string::npos) return at;
    }
    if (!readSome(deadline)) return std::string::npos;
  }
}

termios ShellTerminal::settings() const {
  termios t{};
  if (::tcgetattr(slave_, &t) != 0) throw std::runtime_error("tcgetattr failed");
  return t;
}

std::optional<int> ShellTerminal::waitForExit() {
  const auto deadline = Clock::now() + kPatience;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(shell_, &status, WNOHANG);
    if (r == shell_) {
      reaped_ = true;
      return status;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Keeps the screen drained, so that a shell writing on its way out never blocks.
    if (!readSome(std::min(deadline, Clock::now() + std::chrono::milliseconds(1)))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace orvel::testing
