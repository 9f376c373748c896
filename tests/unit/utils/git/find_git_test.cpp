// The probe for a git program on the search path.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "support/process.hpp"
#include "utils/git.hpp"

namespace orvel::testing {
namespace {

struct ProbeCase {
  std::string name;
  std::string script;  // empty: no git on the search path
  mode_t mode;
  bool succeeds;
};

TEST(FindGit, AcceptsExitStatusZeroOrOneOnly) {
  const std::vector<ProbeCase> cases = {
      {"usage and status 1", "echo 'usage: git'; echo 'to stderr' >&2; exit 1", 0755, true},
      {"status 0", "echo fine; exit 0", 0755, true},
      {"status 2", "exit 2", 0755, false},
      {"status 129", "exit 129", 0755, false},
      {"killed by a signal", "kill -9 $$", 0755, false},
      {"not executable", "exit 1", 0644, false},
      {"missing", "", 0755, false},
  };
  for (const auto& c : cases) {
    TempDir bin;
    if (!c.script.empty()) {
      writeText(bin / "git", "#!/bin/sh\n" + c.script + "\n");
      ::chmod((bin / "git").c_str(), c.mode);
    }
    ScopedEnv env;
    env.set("PATH", bin.path());
    Status status;
    const Console console = captureConsole([&] { status = utils::FindGit(); });
    EXPECT_EQ(status.ok(), c.succeeds) << c.name;
    if (!status) {
      EXPECT_EQ(status.error().message(), "git does not exist") << c.name;
    }
    EXPECT_EQ(console.out, "") << c.name;
    EXPECT_EQ(console.err, "") << c.name;
  }
}

TEST(FindGit, FindsTheInstalledGit) { EXPECT_TRUE(utils::FindGit()); }

}  // namespace
}  // namespace orvel::testing
