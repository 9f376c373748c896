/*
 * Starts a program on a new pseudo-terminal, collects what it writes, and turns the recorded bytes
 * into the lines a screen would show. The parent keeps the master side and the read end of a pipe,
 * and the forked child attaches the slave side and executes the program. One poll loop then
 * gathers both streams, watches for the child's end and enforces the time limit. Rendering is a
 * separate step on the collected bytes and needs no terminal.
 */
#include "support/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace orvel::testing {

TerminalRun runOnTerminal(const std::string& program, const RunOptions& options,
                          const TerminalOptions& terminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const std::string slaveName = ::ptsname(master);
  winsize size{};
  // The size is set before the fork, so the program finds the chosen width the first time it asks.
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(terminal.columns);
  ::ioctl(master, TIOCSWINSZ, &size);
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  const ExecPlan plan(program, options);

  // Held open here until the end: a master whose slave nobody has open reads as closed, which
  // would race with the child opening it.
  const int slaveHere = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slaveHere < 0) throw std::runtime_error("cannot open " + slaveName);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();
    // setsid has to come first: TIOCSCTTY succeeds only for a session leader that has no
    // controlling terminal yet. A failure here ends the child with status 120, which the caller
    // sees as an ordinary exit status.
    const int slave = ::open(slaveName.c_str(), O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(120);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(terminal.outputToo ? slave : outPipe[1], STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    resetSignalsInChild();
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    plan.exec();
  }
  ::close(outPipe[1]);

  TerminalRun run;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  // Becomes -1 once the pipe reports its end, and from then on only the master is polled. With
  // outputToo the child keeps no write end, so that end comes at once and run.out stays empty.
  int outFd = outPipe[0];
  int status = 0;
  bool ended = false;
  char buffer[65536];
  // Reads both until the child has ended and nothing is left: the pipe reports its end, the
  // terminal (held open here) only runs dry.
  while (true) {
    pollfd fds[2] = {{master, POLLIN, 0}, {outFd, POLLIN, 0}};
    // The 100 ms limit lets a silent program's exit and the deadline be noticed. After the child
    // has ended there is nothing to wait for, so the poll only asks what is left.
    const int ready = ::poll(fds, outFd >= 0 ? 2 : 1, ended ? 0 : 100);
    if (ready < 0 && errno == EINTR) continue;
    bool read = false;
    for (int i = 0; ready > 0 && i < (outFd >= 0 ? 2 : 1); ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? run.terminal : run.out).append(buffer, static_cast<size_t>(got));
        read = true;
      } else if (i == 1 && got == 0) {
        ::close(outFd);
        outFd = -1;
      }
    }
    if (!ended) {
      // WNOHANG gives 0 while the child runs. Setting ended does not leave the loop: at least one
      // more pass follows, which picks up bytes written between the last read and the exit.
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended && std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ended = true;
        run.timedOut = true;
      }
    } else if (!read) {
      break;  // drained (a pipe still open now is held by something the child left behind)
    }
  }
  if (outFd >= 0) ::close(outFd);
  ::close(slaveHere);
  ::close(master);
  if (run.timedOut) {
    run.status = -1;
    ADD_FAILURE() << program << " did not end within " << options.timeoutSeconds
                  << " s and was killed; terminal so far:\n"
                  << run.terminal;
    return run;
  }
  // A program ended by SIGTERM (15) is reported as 143, as a shell would.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TerminalRun runOrvelOnTerminal(const FakeHome& home, std::vector<std::string> args,
                               std::map<std::string, std::string> env,
                               const TerminalOptions& terminal) {
  RunOptions options;
  options.args = std::move(args);
  options.env = orvelEnvironment(home, env);
  return runOnTerminal(ORVEL_BINARY, options, terminal);
}

// Replays the bytes with a cursor of row and column. "ab\rc" gives "cb", because a carriage return
// moves the cursor and erases nothing.
std::vector<std::string> renderTerminal(std::string_view bytes) {
  std::vector<std::string> lines(1);
  size_t row = 0, column = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      // The column stays as it is, so a bare line feed continues below the same place. The row
      // grows by one at a time, so adding a single line keeps lines[row] valid.
      if (++row == lines.size()) lines.emplace_back();
    } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      // A sequence ends at its first byte from '@' to '~': for ESC [ 3 1 m that is the 'm'. If the
      // input stops earlier, the unfinished rest is dropped.
      size_t end = i + 2;
      while (end < bytes.size() && !(bytes[end] >= '@' && bytes[end] <= '~')) ++end;
      // end == i + 2 means that no parameter stands before the K, so ESC [ K erases while ESC [ 2
      // K is skipped.
      if (end < bytes.size() && bytes[end] == 'K' && end == i + 2) {
        if (lines[row].size() > column) lines[row].resize(column);
      }
      i = end;
    } else {
      std::string& line = lines[row];
      // The cursor may stand beyond the line's end after a bare line feed; the gap is filled with
      // blanks.
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  for (std::string& line : lines) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace orvel::testing
