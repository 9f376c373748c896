// Cloning and updating agent repositories from a real smart-HTTP Git server.

#include <gtest/gtest.h>

#include <filesystem>

#include "git_fixture.hpp"
#include "support/git_server.hpp"
#include "support/process.hpp"
#include "utils/git.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "tok-7f3a9c-secret";

struct Outcome {
  Status status;
  Console console;
};

Outcome setupRepo(const std::string& dir, bool http, const std::string& rosVersion,
                  const std::string& type) {
  Status status;
  Console console = captureConsole([&] { status = utils::SetupRepo(dir, http, rosVersion, type); });
  return {status, console};
}

std::string headOf(const std::string& dir) {
  std::string out = runGit({"rev-parse", "HEAD"}, dir);
  return out.substr(0, out.find('\n'));
}

class HttpProvisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    firstHash_ = store_.create("keenon.git");
    env_.set("ACCESS_TOKEN", kToken);
    env_.set("KEENON_REPO_HTTP_URL", server_.url("keenon.git"));
  }

  RepoStore store_;
  GitServer server_{store_.root(), {.requireAuth = true, .user = "orvel-cli", .password = kToken}};
  ScopedEnv env_;
  TempDir work_;
  std::string dir_ = work_ / "ws/src/keenon";
  std::string firstHash_;
};

TEST_F(HttpProvisioning, ClonesThenFindsNothingNewThenFastForwards) {
  Outcome cloned = setupRepo(dir_, true, "1", "KEENON");
  ASSERT_TRUE(cloned.status) << cloned.status.error().message();
  const std::string clonedTail = "Repositary cloned to " + dir_ +
                                 "\n"
                                 "commit " +
                                 firstHash_ +
                                 "\n"
                                 "Author: Ada Builder <ada@example.com>\n"
                                 "Date:   Tue Mar 05 14:07:09 2024 +0100\n"
                                 "\n"
                                 "    Initial agent\n"
                                 "\n"
                                 "\n";
  ASSERT_GE(cloned.console.out.size(), clonedTail.size());
  EXPECT_EQ(cloned.console.out.substr(cloned.console.out.size() - clonedTail.size()), clonedTail);
  // The code host's own progress messages come first.
  EXPECT_NE(cloned.console.out.find("objects"), std::string::npos) << cloned.console.out;
  EXPECT_EQ(cloned.console.err, "");  // standard error is no terminal here
  EXPECT_EQ(readText(dir_ + "/README.md"), "agent\n");

  Outcome again = setupRepo(dir_, true, "1", "KEENON");
  ASSERT_TRUE(again.status) << again.status.error().message();
  EXPECT_EQ(again.console.out,
            "Repository seems to exist. Trying to update\n"
            "Repo is already up-to-date\n");

  const std::string second =
      store_.commit("keenon.git", {.authorName = "Émile Zola",
                                   .authorEmail = "emile@example.org",
                                   .date = "2024-11-30T23:59:58-0330",
                                   .message = "Update agent\n\nWith a body line\n",
                                   .file = "README.md",
                                   .content = "agent v2\n"});
  Outcome updated = setupRepo(dir_, true, "1", "KEENON");
  ASSERT_TRUE(updated.status) << updated.status.error().message();
  EXPECT_EQ(updated.console.out,
            "Repository seems to exist. Trying to update\n"
            "Repo updated at " +
                dir_ +
                "\n"
                "commit " +
                second +
                "\n"
                "Author: Émile Zola <emile@example.org>\n"
                "Date:   Sat Nov 30 23:59:58 2024 -0330\n"
                "\n"
                "    Update agent\n"
                "\n"
                "    With a body line\n"
                "\n"
                "\n");
  EXPECT_EQ(readText(dir_ + "/README.md"), "agent v2\n");
  EXPECT_EQ(headOf(dir_), second);
  EXPECT_EQ(runGit({"status", "--porcelain"}, dir_), "");

  for (const auto& request : server_.requests()) {
    if (request.authorized) {
      EXPECT_EQ(request.credentials, std::string("orvel-cli:") + kToken);
    }
  }
}

}  // namespace
}  // namespace orvel::testing
