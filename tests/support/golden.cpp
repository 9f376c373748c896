/*
 * Checks text against stored files, or rewrites them on request, and collects what code prints or
 * computes. Mismatches are reported as non-fatal GoogleTest failures, so the calling test carries
 * on. Capture swaps a temporary file in at descriptor 1, while a forked child sends its string
 * back through a pipe. YAML cases go to a temporary directory, where a Python script's exit status
 * decides.
 */
#include "support/golden.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/process.hpp"

namespace orvel::testing {
namespace {

std::string goldenDir() { return std::string(ORVEL_SOURCE_DIR) + "/tests/fixtures/golden"; }

// Rewriting makes every golden check pass, so a CI run (CI set, as CI services do) never rewrites:
// the switch is refused there with a failure, and the files are compared as usual.
bool updating() {
  const char* flag = std::getenv("ORVEL_UPDATE_GOLDEN");
  if (flag == nullptr || std::string(flag) != "1") return false;
  // An empty CI counts as unset, but CI=false still refuses the rewrite.
  const char* ci = std::getenv("CI");
  if (ci != nullptr && *ci != '\0') {
    ADD_FAILURE() << "ORVEL_UPDATE_GOLDEN=1 is refused where CI is set; golden files are compared";
    return false;
  }
  return true;
}

}  // namespace

std::string readGolden(const std::string& name) { return readText(goldenDir() + "/" + name); }

void expectGolden(const std::string& name, const std::string& actual) {
  const std::string path = goldenDir() + "/" + name;
  if (updating()) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeText(path, actual);
    return;
  }
  if (!fileExists(path)) {
    ADD_FAILURE() << "missing golden file " << name;
    return;
  }
  EXPECT_EQ(actual, readText(path)) << "golden file " << name;
}

StdoutCapture::StdoutCapture() {
  // Text buffered earlier must reach the real output before descriptor 1 changes, or it would land
  // in the capture.
  std::fflush(stdout);
  char name[] = "/tmp/orvel-stdout-XXXXXX";
  file_ = ::mkstemp(name);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  saved_ = ::dup(1);
  ::dup2(file_, 1);
}

StdoutCapture::~StdoutCapture() { restore(); }

void StdoutCapture::restore() {
  // Both take() and the destructor come here; saved_ at -1 makes the second call do nothing.
  if (saved_ < 0) return;
  // Flushed while descriptor 1 is still the file, so that buffered text is captured.
  std::fflush(stdout);
  ::dup2(saved_, 1);
  ::close(saved_);
  saved_ = -1;
  ::lseek(file_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
  ::close(file_);
  file_ = -1;
}

std::string StdoutCapture::take() {
  restore();
  return std::move(text_);
}

std::string inChild(const std::function<std::string()>& body) {
  int result[2];
  if (::pipe(result) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);
    const std::string text = body();
    std::fflush(stdout);
    // A short write becomes exit status 1, which the parent reports.
    const bool sent =
        ::write(result[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(result[1]);
  // Drained before waitpid: a child whose text overfills the pipe could not exit until someone
  // reads.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(result[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return text;
}

void expectYamlReadsBackAsJson(const std::vector<YamlReadBack>& cases) {
  TempDir dir;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Files are named by index, so case 0 gives 0.label, 0.json and 0.yaml, and labels may repeat
    // or hold a slash.
    const std::string stem = dir / std::to_string(i);
    writeText(stem + ".label", cases[i].label);
    writeText(stem + ".json", cases[i].json);
    writeText(stem + ".yaml", cases[i].yaml);
  }
  const RunResult result = runSupportScript("check_yaml.py", {dir.path()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

}  // namespace orvel::testing
