/*
 * Runs a function in a forked child that has given up the right to start threads, and brings its
 * verdict back as text through a pipe. The child drops root, sets the limit, runs the function,
 * writes the message and leaves with _exit. The parent reads to the end of the pipe, reaps the
 * child and appends a note if it ended abnormally.
 */
#include "support/thread_limit.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace orvel::testing {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

void writeWhole(int fd, const std::string& text) {
  // A write may take only part of the text, so the loop goes on from done.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// In the child: no thread can be started from here on, or why not.
std::string forbidThreads() {
  // The order matters: after setuid the process no longer has the privilege to change its groups.
  if (::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)) {
    return std::string("cannot become nobody: ") + std::strerror(errno);
  }
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
    return std::string("cannot limit processes: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace

std::string runWithoutThreads(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string failure = forbidThreads();
    // Nothing may leave the child: the test that forked it goes on in the parent only.
    try {
      if (failure.empty()) failure = body();
    } catch (const std::exception& e) {
      failure = std::string("exception: ") + e.what();
    } catch (...) {
      failure = "an exception";
    }
    writeWhole(pipeFds[1], failure);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // The pipe is emptied before waitpid, because a child with more text than the pipe holds would
  // block in write and never exit.
  std::string said;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    return said + "the child was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return said + "the child exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return said;
}

}  // namespace orvel::testing
