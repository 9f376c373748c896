#pragma once
// An interactive shell on a pseudo-terminal, as an operator has one. The shell leads a session of
// its own with the terminal as its controlling terminal and runs each command line as a job in a
// process group of its own, which it brings to the front and takes back (job control): a program
// started from it is stopped by Ctrl-Z and continued by `fg`. A program that leads its own session
// instead forms an orphaned process group, which Linux never stops on Ctrl-Z.
// The test plays keyboard and screen on the master side, and keeps a descriptor of the slave to
// look at the terminal settings that the programs on it see.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::testing {

class ShellTerminal {
 public:
  static constexpr std::string_view kPrompt = "orvel-test$ ";
  // Long enough for a run of the tool under the sanitizer on a busy machine.
  static constexpr std::chrono::seconds kPatience{90};

  // Starts argv (the shell and its options for an interactive run with job control) with its
  // prompt set to kPrompt, no line editing settings of the user's, and home as its home
  // directory; waits for its first prompt.
  ShellTerminal(std::vector<std::string> argv, const std::string& home);
  // Hangs the terminal up and ends every process still in the shell's session.
  ~ShellTerminal();
  ShellTerminal(const ShellTerminal&) = delete;
  ShellTerminal& operator=(const ShellTerminal&) = delete;

  // Sends keys as typed on a keyboard.
  void type(std::string_view keys);
  // Waits until text shows on the screen at or after position from; its position, or npos when it
  // did not show within the patience.
  size_t waitFor(std::string_view text, size_t from = 0);
  // Everything written to the terminal so far (output processing turns "\n" into "\r\n").
  const std::string& screen() const { return screen_; }
  bool started() const { return started_; }

  termios settings() const;
  bool echoes() const { return (settings().c_lflag & ECHO) != 0; }
  // The character of a terminal function (VSUSP for Ctrl-Z, VINTR for Ctrl-C).
  char key(int function) const { return static_cast<char>(settings().c_cc[function]); }

  // Waits until the shell has ended; its wait status, or nothing after the patience.
  std::optional<int> waitForExit();

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline);
  void endSession();

  int master_ = -1;
  int slave_ = -1;
  pid_t shell_ = -1;
  bool reaped_ = false;
  bool started_ = false;
  std::string screen_;
};

// The state letter of a process in /proc/<pid>/stat ('T' when stopped by job control), or '\0'
// when there is no such process.
char processState(pid_t pid);
// Waits (without fixed sleeps longer than a millisecond) until processState(pid) is want.
bool waitForProcessState(pid_t pid, char want, std::chrono::seconds patience);

}  // namespace orvel::testing
