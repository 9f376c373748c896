/*
 * Runs the fms-sim program as a child and collects its standard output through a pipe. The
 * constructor reads the pipe itself until the start-up lines are complete, takes the address and
 * PIN from them, and only then hands the pipe to a reader thread running drain(). From there on
 * output_ is shared between that thread and the callers of output() and printed(), under mutex_.
 * stop() serves both the destructor and a failed start.
 */
#include "support/simulator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "support/process.hpp"

namespace orvel::testing {
namespace {

constexpr size_t kKeptOutput = 1 << 20;

std::string field(const std::string& text, const std::string& label) {
  // The label has to be in text; the callers look for it first. The value runs from the label to
  // the end of its line.
  const size_t start = text.find(label) + label.size();
  return text.substr(start, text.find('\n', start) - start);
}

bool started(const std::string& text) {
  // The closing newline shows that the last line is whole, so a URL or PIN cut short by a read is
  // not taken. back() needs a non-empty text, which the caller checks.
  return text.find("listening on ") != std::string::npos &&
         text.find("one-time PIN") != std::string::npos && text.back() == '\n';
}

}  // namespace

Simulator::Simulator(const std::vector<std::string>& options) {
  std::string program = ORVEL_BINARY;
  program = program.substr(0, program.rfind('/') + 1) + "fms-sim";
  // The sanitizer's options, when built with it; nothing else of the test's environment.
  RunOptions run;
  run.args = options;
  run.env = {{"ASAN_OPTIONS", kSanitizerOptions}};
  const ExecPlan plan(program, run);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  try {
    pid_ = spawnProgram(plan, run, in, out[1], err);
  } catch (...) {
    for (int fd : {in, err, out[0], out[1]}) ::close(fd);
    throw;
  }
  // The parent's copy of the write end has to go, or the reader would never see the end of the
  // output after the simulator exits.
  for (int fd : {in, err, out[1]}) ::close(fd);
  out_ = out[0];

  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.empty() || !started(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    char buf[256];
    const ssize_t n = left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1
                          ? ::read(out_, buf, sizeof buf)
                          : -1;
    if (n <= 0) {
      // The destructor does not run when a constructor throws, so the child and the pipe are
      // cleaned up here.
      stop();
      throw std::runtime_error("the simulator did not start: " + text);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  url_ = field(text, "listening on ");
  // A fleet (--robots) has its PINs in a file instead.
  if (text.find("one-time PIN: ") != std::string::npos) pin_ = field(text, "one-time PIN: ");
  output_ = text;
  reader_ = std::thread([this] { drain(); });
}

Simulator::~Simulator() { stop(); }

void Simulator::drain() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(mutex_);
    // Past the limit, output is still read but dropped, which keeps the pipe from filling. With
    // 1048000 bytes kept, a read of 4096 adds only 576.
    if (output_.size() < kKeptOutput) {
      output_.append(buf, std::min(static_cast<size_t>(n), kKeptOutput - output_.size()));
    }
  }
}

void Simulator::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int waited = 0; waited < 5000 && !ended; waited += 10) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) ::usleep(10000);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // The write end closed with the process, so the reader sees the end of the output.
  if (reader_.joinable()) reader_.join();
  // Closed only after the join, as drain() reads from this descriptor.
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

std::string Simulator::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

bool Simulator::printed(std::string_view text, std::chrono::seconds patience) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (output_.find(text) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10000);
  }
}

}  // namespace orvel::testing
