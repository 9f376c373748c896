// Ctrl-C while setup clones the agent repository, and what the next setup finds: the built tool
// against a code host that stalls with the pack half sent, and package directories that hold a
// repository nothing can be updated from.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "setup_world.hpp"
#include "support/background.hpp"
#include "support/git_server.hpp"
#include "support/process.hpp"
#include "support/tree.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kAgentRepo = "public/ros/orvel-agent-ros1.git";

// Bytes that do not compress, so that the pack is as large as the file.
std::string noise(size_t size) {
  std::mt19937 generator(20);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

// A file with pack data in it anywhere below root: the transfer of the pack is under way.
bool packArriving(const std::string& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.parent_path().filename() == "pack" && it->is_regular_file(ec) &&
        it->file_size(ec) > 64 * 1024) {
      return true;
    }
  }
  return false;
}

std::set<std::string> stagesIn(const std::string& dir) {
  std::set<std::string> stages;
  for (const std::string& name : listDir(dir)) {
    if (name.rfind(".orvel-agent.clone-", 0) == 0) stages.insert(name);
  }
  return stages;
}

std::string headOf(const std::string& dir) {
  const std::string out = runGit({"rev-parse", "HEAD"}, dir);
  return out.substr(0, out.find('\n'));
}

// SIGINT with the pack half received ends setup by the signal and leaves no repository in the
// package directory, only the stage beside it; the next setup removes the stage and clones.
TEST(InterruptedClone, TheNextSetupClonesAfreshAfterASignalMidPack) {
  RepoStore store;
  const std::string agent = noise(4 << 20);
  const std::string head = store.create(kAgentRepo, {.file = "agent.bin", .content = agent});
  GitServer server(store.root(), {.requireAuth = false});
  server.holdPackAfter(1 << 20);
  SetupWorld world("ROS");
  world.mirrorCodeHost(server.url(""));
  const std::string package = world.workspace() + "/orvel-agent";
  // Not a stage of this package's clone: mkdtemp never makes a name of this length.
  fs::create_directory(world.workspace() + "/.orvel-agent.clone-kept");

  Background interrupted(ORVEL_BINARY, world.options());
  ASSERT_TRUE(server.waitUntilHeld(std::chrono::seconds(30)));
  // The held megabyte has reached the clone, not only the socket.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!packArriving(world.workspace()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(packArriving(world.workspace()));
  interrupted.signal(SIGINT);
  const Ended ended = interrupted.wait();
  EXPECT_TRUE(ended.signalled);
  EXPECT_EQ(ended.code, SIGINT);
  EXPECT_FALSE(fs::exists(fs::symlink_status(package)));
  const std::set<std::string> left = stagesIn(world.workspace());
  EXPECT_EQ(left.size(), 2u) << ::testing::PrintToString(left);

  server.release();
  const RunResult next = runProgram(ORVEL_BINARY, world.options());
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_THAT(next.out, HasSubstr("Repositary cloned to " + package + "\ncommit " + head + "\n"));
  EXPECT_THAT(next.out, ::testing::Not(HasSubstr("Repository seems to exist")));
  EXPECT_EQ(stagesIn(world.workspace()), std::set<std::string>{".orvel-agent.clone-kept"});
  EXPECT_EQ(headOf(package), head);
  EXPECT_EQ(readText(package + "/agent.bin"), agent);
  EXPECT_EQ(runGit({"status", "--porcelain", "--untracked-files=no"}, package), "");
  EXPECT_EQ(runGit({"rev-parse", "--abbrev-ref", "main@{upstream}"}, package), "origin/main\n");
  // The directory gets the mode a new one gets, not the private one of the stage.
  EXPECT_EQ(modeOf(package), modeOf(world.workspace()));
}

// A repository without commits (what an interrupted clone of an earlier release left) or without
// the remote "origin" is reported; nothing in it changes and the code host is not asked.
TEST(InterruptedClone, ARepositoryWithNothingToUpdateFromIsReported) {
  RepoStore store;
  store.create(kAgentRepo);
  GitServer server(store.root(), {.requireAuth = false});
  struct Case {
    std::string name;
    std::function<void(const std::string& package)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"no commits",
       [&](const std::string& package) {
         runGit({"init", "-q", package}, "/");
         runGit({"remote", "add", "origin", server.url(kAgentRepo)}, package);
       },
       "the repository there has no commits (remove it and run setup again to clone it afresh)"},
      {"no origin",
       [&](const std::string& package) {
         runGit({"clone", "-q", store.path(kAgentRepo), package}, "/");
         runGit({"remote", "rename", "origin", "upstream"}, package);
       },
       "the repository there has no remote named \"origin\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWorld world("ROS");
    world.mirrorCodeHost(server.url(""));
    const std::string package = world.workspace() + "/orvel-agent";
    c.make(package);
    const auto before = snapshotTree(package);
    const size_t requestsBefore = server.requests().size();

    const RunResult r = runProgram(ORVEL_BINARY, world.options());
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, HasSubstr("Repository seems to exist. Trying to update\n"
                                 "error setting up repository - cannot update " +
                                 package + ": " + c.reason + "\n"));
    EXPECT_EQ(treeDifferences(before, snapshotTree(package)), "");
    EXPECT_EQ(server.requests().size(), requestsBefore);
  }
}

}  // namespace
}  // namespace orvel::testing
