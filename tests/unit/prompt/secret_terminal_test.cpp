// PromptUserForSecret on a real terminal line discipline: a pseudo-terminal whose master plays
// the keyboard and the screen.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "child_process.hpp"
#include "prompt/prompt.hpp"
#include "support/shell_terminal.hpp"

namespace orvel::prompt {
namespace {

using testing::Clock;
using testing::PseudoTerminal;

// Types a marker once echo is on again and reads the screen up to the marker's own echo. The
// line discipline handles typed keys in order, so an echo of anything typed earlier would stand
// before it: what comes back is everything ever echoed, with no guess at how long an echo takes.
std::string screenUpToMarker(const PseudoTerminal& pty) {
  const std::string marker = "#end-of-screen#";
  testing::writeAll(pty.master(), marker);
  std::string screen = testing::readFrom(pty.master(), Clock::now() + testing::kPatience, marker);
  EXPECT_NE(screen.find(marker), std::string::npos) << "the marker was not echoed: " << screen;
  return screen.substr(0, screen.find(marker));
}

// Whether sig is pending for the process, from /proc/PID/status (SigPnd and ShdPnd).
bool pending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool found = false;
  while (std::getline(status, line)) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    found = found || ((mask >> (sig - 1)) & 1u) != 0;
  }
  return found;
}

const std::string kShownSecretQuestion = "\r\n\x1b[;97mPassword: \x1b[0m";

std::string askForPassword() { return PromptUserForSecret("Password: ", false, "white"); }

// Starts a child that runs body, which blocks in the secret prompt, and waits until the prompt
// has switched echo off, so that whatever the test types afterwards is typed into the prompt.
struct SecretPrompt {
  explicit SecretPrompt(const PseudoTerminal& pty,
                        const std::function<std::string()>& body = askForPassword) {
    pid = pty.start(body, resultFd);
    echoSwitchedOff =
        testing::waitUntil([&] { return !pty.echoes(); }, Clock::now() + testing::kPatience);
  }
  ~SecretPrompt() {
    if (resultFd >= 0) ::close(resultFd);
  }
  pid_t pid = -1;
  int resultFd = -1;
  bool echoSwitchedOff = false;
};

TEST(SecretOnTerminal, HidesTheTypingAndEchoesAgainAfterwards) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.echoes());
  SecretPrompt prompt(pty);
  ASSERT_TRUE(prompt.echoSwitchedOff);

  testing::writeAll(pty.master(), " hunter2-pw\r");
  auto deadline = Clock::now() + testing::kPatience;
  // The prompt's own line end follows the question once the answer is read.
  std::string screen = testing::readFrom(pty.master(), deadline, kShownSecretQuestion + "\r\n");
  auto status = testing::waitForExit(prompt.pid, deadline);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << testing::describeStatus(status);

  EXPECT_EQ(testing::readFrom(prompt.resultFd, deadline), "hunter2-pw");
  EXPECT_EQ(screen.find("hunter2"), std::string::npos) << screen;
  EXPECT_EQ(screen, kShownSecretQuestion + "\r\n");
  EXPECT_TRUE(pty.echoes());
}

TEST(SecretOnTerminal, EndOfInputStillRestoresEcho) {
  PseudoTerminal pty;
  SecretPrompt prompt(pty);
  ASSERT_TRUE(prompt.echoSwitchedOff);

  testing::writeAll(pty.master(), "\x04");  // Ctrl-D on an empty line
  auto deadline = Clock::now() + testing::kPatience;
  auto status = testing::waitForExit(prompt.pid, deadline);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << testing::describeStatus(status);
  EXPECT_EQ(testing::readFrom(prompt.resultFd, deadline), "");
  EXPECT_TRUE(pty.echoes());
}

TEST(SecretOnTerminal, EchoComesBackWhenTheProcessIsEndedMidPrompt) {
  struct Case {
    const char* name;
    std::string keys;  // typed on the keyboard
    int sent;          // sent with kill(2) afterwards, 0 for none
    int ending;        // the signal that must end the child
  };
  const Case cases[] = {
      {"Ctrl-C", "partial\x03", 0, SIGINT},
      // Keys typed just before a kill(2) may still be on their way through the line discipline,
      // so these cases type nothing.
      {"SIGTERM", "", SIGTERM, SIGTERM},
      {"SIGHUP", "", SIGHUP, SIGHUP},
      {"SIGQUIT", "", SIGQUIT, SIGQUIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal pty;
    SecretPrompt prompt(pty, [] {
      // SIGQUIT's default action would leave a core file behind.
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      return askForPassword();
    });
    ASSERT_TRUE(prompt.echoSwitchedOff);

    testing::writeAll(pty.master(), c.keys);
    if (c.sent != 0) ::kill(prompt.pid, c.sent);
    auto deadline = Clock::now() + testing::kPatience;
    auto status = testing::waitForExit(prompt.pid, deadline);
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == c.ending)
        << testing::describeStatus(status);
    EXPECT_TRUE(pty.echoes());
    const std::string screen = screenUpToMarker(pty);
    EXPECT_EQ(screen.find("partial"), std::string::npos) << screen;
  }
}

extern "C" void ignoreTerminationRequest(int) {}

TEST(SecretOnTerminal, KeepsTheSignalDispositionsItFound) {
  PseudoTerminal pty;
  // An ignored hang-up (as under nohup) stays ignored during the prompt, and every disposition is
  // as before once the prompt is over.
  SecretPrompt prompt(pty, [] {
    struct sigaction ignore {
    }, own{};
    ignore.sa_handler = SIG_IGN;
    own.sa_handler = ignoreTerminationRequest;
    ::sigaction(SIGHUP, &ignore, nullptr);
    ::sigaction(SIGTERM, &own, nullptr);
    ::sigaction(SIGTSTP, &ignore, nullptr);
    ::sigaction(SIGTTOU, &own, nullptr);
    std::string answer = askForPassword();
    bool kept = true;
    for (auto [sig, expected] : {std::pair{SIGHUP, SIG_IGN},
                                 {SIGTERM, ignoreTerminationRequest},
                                 {SIGINT, SIG_DFL},
                                 {SIGQUIT, SIG_DFL},
                                 {SIGTSTP, SIG_IGN},
                                 {SIGTTIN, SIG_DFL},
                                 {SIGTTOU, ignoreTerminationRequest},
                                 {SIGCONT, SIG_DFL}}) {
      struct sigaction now {};
      ::sigaction(sig, nullptr, &now);
      kept = kept && now.sa_handler == expected;
    }
    return answer + (kept ? " kept" : " changed");
  });
  ASSERT_TRUE(prompt.echoSwitchedOff);
  ::kill(prompt.pid, SIGHUP);
  // An ignored signal is dropped when sent; one with a handler waits until it is delivered.
  ASSERT_TRUE(testing::waitUntil([&] { return !pending(prompt.pid, SIGHUP); },
                                 Clock::now() + testing::kPatience));
  // An ignored Ctrl-Z does not stop the process, so the prompt does not start over either: the
  // question would show a second time before the prompt's own line end.
  testing::writeAll(pty.master(), std::string(1, static_cast<char>(pty.settings().c_cc[VSUSP])));
  // Taken as an ending signal, the hang-up would have switched echo back on: the answer typed
  // now would show on the screen before the prompt's own line end.
  EXPECT_FALSE(pty.echoes());
  testing::writeAll(pty.master(), "pw\r");
  auto deadline = Clock::now() + testing::kPatience;
  const std::string screen = testing::readFrom(pty.master(), deadline, kShownSecretQuestion + "\r\n");
  EXPECT_EQ(screen, kShownSecretQuestion + "\r\n");
  auto status = testing::waitForExit(prompt.pid, deadline);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << testing::describeStatus(status);
  EXPECT_EQ(testing::readFrom(prompt.resultFd, deadline), "pw kept");
  EXPECT_TRUE(pty.echoes());
}

// The child here leads its own session, an orphaned process group: Linux discards the stop that
// these signals would cause, so the process goes on at once, as it would after `fg`. The prompt
// must then have echo off again and show its question again. The job control of a real shell is
// exercised end to end with the built tool.
TEST(SecretOnTerminal, AsksAgainWithEchoOffAfterAStop) {
  struct Case {
    const char* name;
    bool ctrlZ;  // typed; otherwise the signals below are sent with kill(2)
    std::vector<int> sent;
  };
  const Case cases[] = {
      {"Ctrl-Z", true, {}},
      {"SIGTSTP", false, {SIGTSTP}},
      {"SIGTTIN", false, {SIGTTIN}},
      {"SIGTTOU", false, {SIGTTOU}},
      // Not to be caught, SIGSTOP leaves the terminal as it is; SIGCONT tells the prompt.
      {"SIGSTOP, then SIGCONT", false, {SIGSTOP, SIGCONT}},
  };
  const std::string twice = kShownSecretQuestion + "\r\n" + kShownSecretQuestion;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal pty;
    SecretPrompt prompt(pty);
    ASSERT_TRUE(prompt.echoSwitchedOff);
    auto deadline = Clock::now() + testing::kPatience;
    std::string screen = testing::readFrom(pty.master(), deadline, kShownSecretQuestion);
    ASSERT_EQ(screen, kShownSecretQuestion);

    if (c.ctrlZ) {
      testing::writeAll(pty.master(),
                        std::string(1, static_cast<char>(pty.settings().c_cc[VSUSP])));
    }
    for (int sig : c.sent) {
      ::kill(prompt.pid, sig);
      if (sig == SIGSTOP) {
        ASSERT_TRUE(orvel::testing::waitForProcessState(prompt.pid, 'T', testing::kPatience));
      }
    }
    screen += testing::readFrom(pty.master(), deadline, "\r\n" + kShownSecretQuestion);
    ASSERT_EQ(screen, twice);
    // The question comes once echo is off again.
    EXPECT_FALSE(pty.echoes());
    testing::writeAll(pty.master(), "second-try\r");
    screen += testing::readFrom(pty.master(), deadline, "\r\n");
    auto status = testing::waitForExit(prompt.pid, deadline);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << testing::describeStatus(status);
    EXPECT_EQ(testing::readFrom(prompt.resultFd, deadline), "second-try");
    EXPECT_EQ(screen, twice + "\r\n");
    EXPECT_TRUE(pty.echoes());
  }
}

}  // namespace
}  // namespace orvel::prompt
