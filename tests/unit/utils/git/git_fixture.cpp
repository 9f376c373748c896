#include "git_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "support/process.hpp"
#include "utils/git.hpp"

namespace orvel::testing {

Console captureConsole(const std::function<void()>& fn) {
  TempDir dir;
  const std::string outPath = dir / "out", errPath = dir / "err";
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = ::dup(1), savedErr = ::dup(2);
  const int outFd = ::open(outPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  const int errFd = ::open(errPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (savedOut < 0 || savedErr < 0 || outFd < 0 || errFd < 0) {
    throw std::runtime_error("cannot redirect the console");
  }
  ::dup2(outFd, 1);
  ::dup2(errFd, 2);
  ::close(outFd);
  ::close(errFd);
  auto restore = [&] {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
  };
  try {
    fn();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return {readText(outPath), readText(errPath)};
}

namespace {

// Every test of this program sees a home, proxy settings and SSH variables of its own; libgit2
// reads HOME once, when it is first initialised, so this is set before any test runs.
class GitTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    env_ = std::make_unique<ScopedEnv>();
    env_->set("HOME", home_->path());
    env_->set("XDG_CONFIG_HOME", home_->path() + "/.config");
    for (const char* name : {"http_proxy",
                             "HTTP_PROXY",
                             "https_proxy",
                             "HTTPS_PROXY",
                             "all_proxy",
                             "ALL_PROXY",
                             "no_proxy",
                             "NO_PROXY",
                             "ACCESS_TOKEN",
                             "SSH_AUTH_SOCK",
                             "SSH_KNOWN_HOSTS",
                             "GIT_SSL_CAINFO",
                             "NOOVELIA_REPO_HTTP_URL",
                             "NOOVELIA_REPO_GIT_URL",
                             "ROBOLIGENT_REPO_HTTP_URL",
                             "ROBOLIGENT_REPO_GIT_URL",
                             "KEENON_REPO_HTTP_URL",
                             "KEENON_REPO_GIT_URL",
                             "EP_EQUIPMENT_REPO_HTTP_URL",
                             "EP_EQUIPMENT_REPO_GIT_URL",
                             "OTTO_REPO_HTTP_URL",
                             "OTTO_REPO_GIT_URL"}) {
      env_->unset(name);
    }
    path() = home_->path();
  }
  void TearDown() override {
    env_.reset();
    home_.reset();
  }
  static std::string& path() {
    static std::string p;
    return p;
  }

 private:
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<ScopedEnv> env_;
};

[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new GitTestEnvironment);

}  // namespace

const std::string& testHome() { return GitTestEnvironment::path(); }

GlobalGitConfig::GlobalGitConfig(const std::string& text) {
  writeText(testHome() + "/.gitconfig", text);
}

GlobalGitConfig::~GlobalGitConfig() { std::filesystem::remove(testHome() + "/.gitconfig"); }

Outcome setupRepo(const std::string& dir, bool http, const std::string& rosVersion,
                  const std::string& type) {
  // Passed on as setup passes the user's: these tests give the token through the environment.
  const char* token = std::getenv("ACCESS_TOKEN");
  Status status;
  Console console = captureConsole(
      [&] { status = utils::SetupRepo(dir, http, rosVersion, type, token ? token : ""); });
  return {status, console};
}

}  // namespace orvel::testing
