#include "prompt/prompt.hpp"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>

#include "base/console.hpp"
#include "base/text.hpp"
#include "prompt/line_reader.hpp"

namespace orvel::prompt {
namespace {

std::string_view colorCode(const std::string& color) {
  if (color == "red") return "91";
  if (color == "green") return "32";
  if (color == "yellow") return "93";
  if (color == "cyan") return "96";
  return "97";
}

// Signals that interrupt a secret prompt, in the order they are delivered again. Ending ones must
// not leave the terminal without echo behind a dead process. Stopping ones must put the terminal
// back for the shell, and when the process resumes the shell may have handed the terminal back
// with echo on, so the prompt starts over with echo off and the question shown again, as
// readpassphrase(3) does. SIGCONT starts it over as well, after a stop that could not be caught.
constexpr int kInterruptingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                                        SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};
constexpr size_t kSignalCount = std::size(kInterruptingSignals);
volatile sig_atomic_t g_caught[kSignalCount];

extern "C" void noteSignal(int sig) {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kInterruptingSignals[i] == sig) g_caught[i] = 1;
  }
}

// While it lives, the interrupting signals only take note, so that the prompt itself can undo
// what it did to the terminal before they take effect; dispositions that were in place before
// (the default ones, a handler of the caller's, or an ignored signal) come back afterwards.
class SignalCatcher {
 public:
  SignalCatcher() {
    ::sigemptyset(&handled_);
    struct sigaction action {};
    action.sa_handler = noteSignal;
    ::sigemptyset(&action.sa_mask);
    for (int sig : kInterruptingSignals) ::sigaddset(&action.sa_mask, sig);
    // No SA_RESTART: a blocking call must return, so that the prompt sees what was caught.
    action.sa_flags = 0;
    for (size_t i = 0; i < kSignalCount; ++i) {
      g_caught[i] = 0;
      installed_[i] = false;
      if (::sigaction(kInterruptingSignals[i], nullptr, &previous_[i]) != 0) continue;
      // A signal the process was told to ignore (nohup, a shell without job control) stays so.
      if (previous_[i].sa_handler == SIG_IGN) continue;
      installed_[i] = ::sigaction(kInterruptingSignals[i], &action, nullptr) == 0;
      if (installed_[i]) ::sigaddset(&handled_, kInterruptingSignals[i]);
    }
  }
  ~SignalCatcher() { restore(); }
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  bool caughtAny() const {
    for (size_t i = 0; i < kSignalCount; ++i) {
      if (g_caught[i]) return true;
    }
    return false;
  }

  bool caught(int sig) const {
    for (size_t i = 0; i < kSignalCount; ++i) {
      if (kInterruptingSignals[i] == sig) return g_caught[i] != 0;
    }
    return false;
  }

  // Waits until fd has input or a signal was caught; false in the latter case. The signals are
  // blocked except inside ppoll, so one that arrives just before the wait still ends it.
  bool waitForInput(int fd) const {
    sigset_t open;
    ::sigprocmask(SIG_BLOCK, &handled_, &open);
    bool ready = false;
    while (!caughtAny()) {
      pollfd p{fd, POLLIN, 0};
      if (::ppoll(&p, 1, nullptr, &open) >= 0 || errno != EINTR) {
        ready = true;  // input, an end of input or an error: the read reports which
        break;
      }
    }
    ::sigprocmask(SIG_SETMASK, &open, nullptr);
    return ready && !caughtAny();
  }

  // Puts the earlier dispositions back, then delivers every caught signal again, so that it has
  // the effect it would have had without the prompt: the default ones end or stop the process
  // here, and a stopped process goes on from here once it is continued.
  void restoreAndRedeliver() {
    restore();
    for (size_t i = 0; i < kSignalCount; ++i) {
      if (g_caught[i]) ::raise(kInterruptingSignals[i]);
    }
  }

 private:
  void restore() {
    for (size_t i = 0; i < kSignalCount; ++i) {
      if (installed_[i]) ::sigaction(kInterruptingSignals[i], &previous_[i], nullptr);
      installed_[i] = false;
    }
  }

  sigset_t handled_;
  struct sigaction previous_[kSignalCount];
  bool installed_[kSignalCount];
};

// tcsetattr from a background process group raises SIGTTOU; caught here, it interrupts the call
// instead of letting it go on, and the prompt then stops until the shell brings it to the front.
bool setTerminal(const struct termios& settings, const std::function<bool()>& giveUp) {
  while (::tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) {
    if (errno != EINTR || giveUp()) return false;
  }
  return true;
}

std::optional<std::string> readLineOnce(const struct termios& original,
                                        const std::function<void()>& showQuestion) {
  std::optional<std::string> line;
  SignalCatcher signals;
  struct termios quiet = original;
  // ECHONL would still echo the line end; the prompt prints its own instead.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  const bool echoIsOff = setTerminal(quiet, [&] { return signals.caughtAny(); });
  // A terminal that refuses the change for another reason is read as it is, as before.
  if (!signals.caughtAny()) {
    showQuestion();
    line = standardInput().readLine([&](int fd) { return signals.waitForInput(fd); });
    base::print("\n");
  }
  // From the background (SIGTTOU) the terminal cannot be put back yet. Without an answer, the
  // prompt starts over once in front and puts it back in the end; with one, it is put back as
  // soon as the shell brings the process to the front (the default SIGTTOU stops it till then).
  const bool restored =
      !echoIsOff || setTerminal(original, [&] { return signals.caught(SIGTTOU); });
  signals.restoreAndRedeliver();
  if (line && !restored) setTerminal(original, [] { return false; });
  return line;
}

std::string readLineWithoutEcho(const std::function<void()>& showQuestion) {
  struct termios original {};
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &original) != 0) {
    showQuestion();
    return standardInput().readLine();
  }
  for (;;) {
    if (auto line = readLineOnce(original, showQuestion)) return *line;
  }
}

}  // namespace

void PrintColoredText(const std::string& text, bool bold, const std::string& color) {
  std::string out = "\n\x1b[";
  if (bold) out += '1';
  out += ';';
  out += colorCode(color);
  out += 'm';
  out += base::escapeForTerminal(text);
  out += "\x1b[0m";
  base::print(out);
}

std::string PromptUserForInput(const std::string& text, bool bold, const std::string& color) {
  PrintColoredText(text, bold, color);
  return base::trimSpace(standardInput().readLine());
}

std::string PromptUserForSecret(const std::string& text, bool bold, const std::string& color) {
  return base::trimSpace(readLineWithoutEcho([&] { PrintColoredText(text, bold, color); }));
}

}  // namespace orvel::prompt
