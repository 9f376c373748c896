#pragma once
// Test helpers: temporary directories, a fake user database, and running a program as a
// subprocess with its output captured.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvel::testing {

// A directory below the system temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);
// The last line of a program's output, with its line end.
std::string lastLine(const std::string& out);
bool fileExists(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal; -1 when the program was stopped for time
  std::string out;
  std::string err;
  bool timedOut = false;  // killed at the end of timeoutSeconds (the test is failed as well)
};

// The search path every program gets unless a test sets PATH itself.
inline constexpr const char* kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The sanitizer's options for every program the tests start (ignored by a normal build): leaks
// checked at exit, and a stack trace where undefined behaviour traps.
inline constexpr const char* kSanitizerOptions =
    "verify_asan_link_order=0:detect_leaks=1:handle_sigill=1";

struct RunOptions {
  std::vector<std::string> args;  // without the program
  // The program's whole environment: nothing of this process's environment is passed on, so a
  // developer's proxies, tokens or repository addresses never reach it. PATH is
  // kDefaultSearchPath unless set here or named in unsetEnv.
  std::map<std::string, std::string> env;
  std::vector<std::string> unsetEnv;  // left out of the environment (PATH included)
  std::string input;                  // standard input; closed after it is written
  std::string cwd;                    // empty: the current directory
  int timeoutSeconds = 120;
};

// Runs program with every signal at its default disposition and none blocked, and every
// descriptor but the three standard ones closed.
RunResult runProgram(const std::string& program, const RunOptions& options);

class ExecPlan;
// Starts plan's program as runProgram does, with in, out and err as its standard descriptors and
// options.cwd as its directory, in a process group of its own; throws when it cannot.
pid_t spawnProgram(const ExecPlan& plan, const RunOptions& options, int in, int out, int err);

// The argument and environment vectors of a run, built from options as runProgram builds them.
// Made before fork: a child of this threaded process may only make async-signal-safe calls.
class ExecPlan {
 public:
  ExecPlan(const std::string& program, const RunOptions& options);
  ExecPlan(const ExecPlan&) = delete;
  ExecPlan& operator=(const ExecPlan&) = delete;
  // In the forked child: executes the program; _exit(127) when that fails.
  [[noreturn]] void exec() const;
  // For posix_spawn.
  const std::string& program() const { return program_; }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::string program_;
  std::vector<std::string> argStrings_;
  std::vector<char*> argv_;
  std::vector<std::string> envStrings_;
  std::vector<char*> envp_;
};

// In a forked child: every signal at its default disposition and none blocked, as from a shell
// (an ignored or blocked signal would stay so across execve).
void resetSignalsInChild();

// A temporary home directory that the tool finds through the user database: runs the tool under
// nss_wrapper with a passwd entry for the current uid whose home is this directory, and HOME set
// to it as well. The real home is never touched.
class FakeHome {
 public:
  FakeHome();
  const std::string& home() const { return home_; }
  std::string orvelDir() const { return home_ + "/.orvel"; }
  std::string root() const { return dir_.path(); }
  // Environment for a run of the tool (LD_PRELOAD, NSS_WRAPPER_*, HOME, sanitizer options), the
  // sanitizer runtime first in LD_PRELOAD when the tool was built with it.
  std::map<std::string, std::string> env() const;

 private:
  TempDir dir_;
  std::string home_;
  std::string passwd_;
  std::string group_;
};

// The environment a run of the built orvel gets: the fake home's entries, then env.
std::map<std::string, std::string> orvelEnvironment(const FakeHome& home,
                                                    const std::map<std::string, std::string>& env);

// Runs the built orvel with a fake home: options.args follow the program, options.env comes on
// top of the fake home's entries and options.unsetEnv removes from both. The one way tests run
// the tool.
RunResult runOrvel(const FakeHome& home, RunOptions options);
RunResult runOrvel(const FakeHome& home, std::vector<std::string> args,
                   std::map<std::string, std::string> env = {}, std::string input = {});

// Runs the Python script tests/support/<script> with args; its status and output are the caller's
// to judge.
RunResult runSupportScript(const std::string& script, std::vector<std::string> args);

// Each YAML file as PyYAML's safe loader (what Python robot agents use) reads it, in order, one
// line of JSON with sorted keys each (tests/support/read_yaml.py); a file PyYAML refuses fails the
// test and reads as {"__error__": ...}. Marked: a null, a key that is not text and any value
// that plain JSON would blur (a date) come as objects no text or number field accepts.
std::vector<std::string> yamlFilesAsJson(const std::vector<std::string>& paths,
                                         bool marked = false);
std::string yamlAsJson(const std::string& path);

// Removes from this process's environment every variable that the tool, libcurl, OpenSSL,
// libgit2 or the test peers read (proxies, tokens, repository addresses, ROS and Git settings),
// so that in-process tests start from the same place on every machine. Called once before the
// tests run; tests set what they need themselves.
void clearInheritedSettings();
// Whether clearInheritedSettings removes a variable of this name.
bool isInheritedSetting(const std::string& name);

}  // namespace orvel::testing
