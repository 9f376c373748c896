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
bool fileExists(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;             // without the program
  std::map<std::string, std::string> env;    // added to (or replacing in) the inherited environment
  std::vector<std::string> unsetEnv;         // removed from the inherited environment
  std::string input;                         // standard input; closed after it is written
  std::string cwd;                           // empty: the current directory
  int timeoutSeconds = 120;
};

RunResult runProgram(const std::string& program, const RunOptions& options);

// A temporary home directory that the tool finds through the user database: runs the tool under
// nss_wrapper with a passwd entry for the current uid whose home is this directory, and HOME set
// to it as well. The real home is never touched.
class FakeHome {
 public:
  FakeHome();
  const std::string& home() const { return home_; }
  std::string orvelDir() const { return home_ + "/.orvel"; }
  std::string root() const { return dir_.path(); }
  // Environment for a run of the tool (LD_PRELOAD, NSS_WRAPPER_*, HOME), the sanitizer runtime
  // first in LD_PRELOAD when the tool was built with it.
  std::map<std::string, std::string> env() const;

 private:
  TempDir dir_;
  std::string home_;
  std::string passwd_;
  std::string group_;
};

// Runs the built orvel with a fake home.
RunResult runOrvel(const FakeHome& home, std::vector<std::string> args,
                   std::map<std::string, std::string> env = {}, std::string input = {});

}  // namespace orvel::testing
