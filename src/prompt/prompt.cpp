#include "prompt/prompt.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iterator>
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

// State shared with the signal handler: the terminal settings to put back if the process is ended
// while echo is off, and the dispositions that were in place before the prompt.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kEndingSignalCount = std::size(kEndingSignals);
struct termios g_savedTerminal;
struct sigaction g_previousActions[kEndingSignalCount];
bool g_handlerInstalled[kEndingSignalCount];
volatile sig_atomic_t g_echoIsOff = 0;

extern "C" void restoreTerminalAndRedeliver(int sig) {
  if (g_echoIsOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
  for (size_t i = 0; i < kEndingSignalCount; ++i) {
    if (kEndingSignals[i] == sig) ::sigaction(sig, &g_previousActions[i], nullptr);
  }
  // Still blocked while this handler runs; delivered with the previous disposition (normally the
  // default one, which ends the process) as soon as the handler returns.
  ::raise(sig);
}

void installRestoringHandlers() {
  struct sigaction action {};
  action.sa_handler = restoreTerminalAndRedeliver;
  ::sigemptyset(&action.sa_mask);
  for (int sig : kEndingSignals) ::sigaddset(&action.sa_mask, sig);
  for (size_t i = 0; i < kEndingSignalCount; ++i) {
    g_handlerInstalled[i] = false;
    if (::sigaction(kEndingSignals[i], nullptr, &g_previousActions[i]) != 0) continue;
    // A signal the process was told to ignore (nohup) must stay ignored.
    if (g_previousActions[i].sa_handler == SIG_IGN) continue;
    g_handlerInstalled[i] = ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
}

void restorePreviousHandlers() {
  for (size_t i = 0; i < kEndingSignalCount; ++i) {
    if (g_handlerInstalled[i]) ::sigaction(kEndingSignals[i], &g_previousActions[i], nullptr);
    g_handlerInstalled[i] = false;
  }
}

std::string readLineWithoutEcho() {
  struct termios saved {};
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0) {
    return standardInput().readLine();
  }
  g_savedTerminal = saved;
  installRestoringHandlers();
  g_echoIsOff = 1;
  struct termios quiet = saved;
  // ECHONL would still echo the line end; the prompt prints its own instead.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);

  std::string line = standardInput().readLine();

  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  g_echoIsOff = 0;
  restorePreviousHandlers();
  base::print("\n");
  return line;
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
  PrintColoredText(text, bold, color);
  return base::trimSpace(readLineWithoutEcho());
}

}  // namespace orvel::prompt
