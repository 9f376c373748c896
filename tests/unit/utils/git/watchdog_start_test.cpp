// The watchdog that holds a Git transfer to its stall limit runs on a thread of its own; when
// that thread cannot start, no connection is made, and the transfer fails naming the cause.

#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/process.hpp"
#include "support/thread_limit.hpp"
#include "utils/git/common.hpp"
#include "utils/git/transport_limits.hpp"

namespace orvel::utils::git {
namespace {

constexpr const char* kUnwatched =
    "the transfer cannot be watched for stalls - cannot start a thread: Resource temporarily "
    "unavailable";

TEST(TransferLimits, AWatchdogThatCannotStartStopsTheTransferBeforeItConnects) {
  ASSERT_TRUE(initGit());
  orvel::testing::TempDir work;
  // The child without threads runs as nobody.
  ASSERT_EQ(::chmod(work.path().c_str(), 0777), 0);
  int attempt = 0;
  auto cloneUnwatched = [&]() -> std::string {
    TransferLimits limits;
    git_repository* repo = nullptr;
    // Nothing listens there; a connection attempt would fail with another message.
    const std::string dir = work / ("clone" + std::to_string(++attempt));
    if (git_clone(&repo, "http://127.0.0.1:9/none.git", dir.c_str(), nullptr) == 0) {
      git_repository_free(repo);
      return "cloned";
    }
    const git_error* e = git_error_last();
    const std::string said = e != nullptr && e->message != nullptr ? e->message : "";
    if (said != kUnwatched) return "libgit2 said: " + said;
    const auto failure = limits.failure();
    if (!failure || failure->message() != kUnwatched) return "the limits hold no failure";
    return "";
  };
  {
    orvel::testing::ThreadStartsFailAfter failing(0);
    EXPECT_EQ(cloneUnwatched(), "");
  }
  EXPECT_EQ(
      orvel::testing::runWithoutThreads([&] {
        // Nobody may not look into the test's home: the configuration is looked for here.
        for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL}) {
          git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, work.path().c_str());
        }
        return cloneUnwatched();
      }),
      "");
}

}  // namespace
}  // namespace orvel::utils::git
