/*
 * Forks a child that becomes the program and sends its output to two files in output_, so the
 * program can write while nobody reads. The constructor returns right after the fork, so a signal
 * may reach the child before its exec. awaitEnd() looks at the child without collecting it, while
 * wait() collects it, sets reaped_ and then reads the files. Call wait() once per object, as a
 * child can be collected a single time.
 */
#include "support/background.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvel::testing {

Background::Background(const std::string& program, const RunOptions& options,
                       const BackgroundOptions& background) {
  const std::optional<uid_t> runAs = background.runAs;
  // The plan and the paths are built before the fork, so a failure there still throws in the
  // parent.
  const ExecPlan plan(program, options);
  const std::string outPath = output_ / "out";
  const std::string errPath = output_ / "err";

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setpgid(0, 0);
    ::close_range(3, ~0U, 0);
    // The reset comes first, or it would undo the ignores set next, which survive the exec.
    resetSignalsInChild();
    for (int sig : background.ignoredSignals) ::signal(sig, SIG_IGN);
    // The output files are regular files too, so the limit also caps what the program can print.
    if (background.fileSizeLimit > 0) {
      const struct rlimit limit = {background.fileSizeLimit, background.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
    // The uid goes last: once root is given up, the groups can no longer be changed.
    if (runAs && (::setgroups(0, nullptr) != 0 || ::setresgid(*runAs, *runAs, *runAs) != 0 ||
                  ::setresuid(*runAs, *runAs, *runAs) != 0)) {
      _exit(125);
    }
    plan.exec();
  }
}

Background::~Background() {
  // After wait() the pid may belong to another process, so it must not be killed.
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Background::signal(int sig) const { ::kill(pid_, sig); }

bool Background::awaitEnd(int timeoutSeconds) const {
  if (reaped_) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 while the child runs; si_pid then stays 0. WNOWAIT
    // leaves the ended child for wait().
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Ended Background::wait(int timeoutSeconds) {
  Ended ended;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      ended.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  ended.signalled = WIFSIGNALED(status);
  // An exit(3) gives code 3, a SIGKILL gives code 9 with signalled set.
  ended.code = ended.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  ended.out = readText(output_ / "out");
  ended.err = readText(output_ / "err");
  if (ended.timedOut) {
    ADD_FAILURE() << "the program did not end within " << timeoutSeconds
                  << " s and was killed; output so far:\n"
                  << ended.out << ended.err;
  }
  return ended;
}

std::unique_ptr<Background> startOrvel(const FakeHome& home, std::vector<std::string> args,
                                       std::map<std::string, std::string> env,
                                       const std::string& cwd,
                                       const BackgroundOptions& background) {
  RunOptions options;
  options.args = std::move(args);
  options.env = orvelEnvironment(home, env);
  options.cwd = cwd;
  return std::make_unique<Background>(ORVEL_BINARY, options, background);
}

}  // namespace orvel::testing
