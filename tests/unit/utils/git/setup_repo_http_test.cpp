// Cloning and updating agent repositories from a real smart-HTTP Git server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "git_fixture.hpp"
#include "provisioning_fixtures.hpp"
#include "support/git_server.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/tree.hpp"
#include "utils/git.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

// Drives setupRepo through clones, updates and refusals against a Git server on the local machine,
// and judges each run by its status, its console output, the files left on disk and the requests
// the server recorded. Commits added to the served store between runs give an update something to
// find. The server is reached through KEENON_REPO_HTTP_URL or through an insteadOf rule that
// replaces the code host's prefix, so the objects holding the environment and configuration must
// outlive the calls that depend on them. This first test takes one directory through a clone, an
// update with nothing new and a fast-forward.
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
  // The subtraction below is unsigned: with output shorter than the tail it would wrap round and
  // substr would throw, so the length is asserted first.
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

  // The non-ASCII name, the half-hour offset and the message with a body each test a part of the
  // printed commit.
  const std::string second =
      store_.commit("keenon.git", {.authorName = "Émile Zola",
                                   .authorEmail = "emile@example.org",
                                   .date = "2024-11-30T23:59:58-0330",
                                   .message = "Update agent\n\nWith a body line\n",
                                   .file = "README.md",
                                   .content = "agent v2\n"});
  Outcome updated = setupRepo(dir_, true, "1", "KEENON");
  ASSERT_TRUE(updated.status) << updated.status.error().message();
  // The date keeps the author's own offset: 23:59:58 at -0330 stays on 30 November, where UTC
  // would give 03:29:58 on 1 December. Message lines are indented by four spaces, and the blank
  // line between them stays empty.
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
  // Empty output means that the index and the files match the new head; a head moved without a
  // checkout would list README.md here.
  EXPECT_EQ(runGit({"status", "--porcelain"}, dir_), "");

  // Requests not marked authorized are passed over, as the client may first ask without
  // credentials.
  for (const auto& request : server_.requests()) {
    if (request.authorized) {
      EXPECT_EQ(request.credentials, std::string("orvel-cli:") + kToken);
    }
  }
}

}  // namespace
}  // namespace orvel::testing

namespace orvel::testing {
namespace {

// The public agent repositories and the vendor ones, reached through the user's
// url.<base>.insteadOf rule for the code host.
class RewrittenHost : public ::testing::Test {
 protected:
  // Each repository holds a different README text, so a test can tell from the clone alone which
  // one was chosen.
  void SetUp() override {
    store_.create("public/ros/orvel-agent-ros1.git", {.content = "ros1 agent\n"});
    store_.create("public/ros2/orvel-agent-ros2.git", {.content = "ros2 agent\n"});
    store_.create("integrations/keenon.git", {.content = "keenon agent\n"});
  }

  // Gives the Git configuration that leads the code host's addresses to this server: the one
  // ending in public/ros2/orvel-agent-ros2.git becomes
  // server.url("public/ros2/orvel-agent-ros2.git").
  std::string rewriteTo(const GitServer& server) const {
    return "[url \"" + server.url("") +
           "\"]\n\tinsteadOf = https://" ORVEL_CODE_HOST "/" ORVEL_REPO_ORG "/\n";
  }

  RepoStore store_;
  TempDir work_;
};

TEST_F(RewrittenHost, ClonesAndUpdatesFromTheRewrittenAddress) {
  struct Case {
    std::string type, rosVersion, content;
  };
  // An empty version selects the ROS 1 agent, and mir shows that a type other than ROS can lead to
  // a public repository too.
  const std::vector<Case> cases = {{"ROS", "2", "ros2 agent\n"},
                                   {"ROS", "1", "ros1 agent\n"},
                                   {"ROS", "", "ros1 agent\n"},
                                   {"mir", "2", "ros2 agent\n"}};
  GitServer server(store_.root(), {.requireAuth = false});
  GlobalGitConfig config(rewriteTo(server));
  for (const auto& c : cases) {
    // Type and version together keep the directories apart, as in agent-ROS-2 and agent-mir-2, so
    // every row begins with a clone.
    const std::string dir = work_ / ("agent-" + c.type + "-" + c.rosVersion);
    Outcome cloned = setupRepo(dir, true, c.rosVersion, c.type);
    ASSERT_TRUE(cloned.status) << c.type << c.rosVersion << ": " << cloned.status.error().message();
    EXPECT_EQ(readText(dir + "/README.md"), c.content) << c.type << c.rosVersion;
    // The clone keeps the code host's address; the rule applies again when it is updated.
    EXPECT_EQ(runGit({"config", "remote.origin.url"}, dir).find("https://" ORVEL_CODE_HOST "/"),
              0u);
    if (c.type == "ROS") {
      Outcome again = setupRepo(dir, true, c.rosVersion, c.type);
      ASSERT_TRUE(again.status) << again.status.error().message();
      EXPECT_EQ(again.console.out,
                "Repository seems to exist. Trying to update\nRepo is already up-to-date\n");
    }
  }
}

TEST_F(RewrittenHost, SendsTheCredentialsOfItsType) {
  struct Case {
    std::string type;
    std::optional<std::string> token;  // nullopt: ACCESS_TOKEN unset
    bool requireAuth;
    std::string expected;  // decoded Basic credentials; "" when none may be sent
  };
  // Basic credentials are user:password, so an empty or unset token still sends the user with
  // nothing after the colon. The ROS row has a token set and must not send it.
  const std::vector<Case> cases = {
      {"KEENON", "tok-1", true, "orvel-cli:tok-1"},
      {"", std::nullopt, true, "orvel-cli:"},  // the empty type is not the public one
      {"", "", true, "orvel-cli:"},
      {"ROS", "tok-1", false, ""},
  };
  for (const auto& c : cases) {
    // The password is the row's own token, with unset taken as empty, so where authentication is
    // required the clone succeeds on exactly the credentials expected.
    GitServer server(
        store_.root(),
        {.requireAuth = c.requireAuth, .user = "orvel-cli", .password = c.token.value_or("")});
    GlobalGitConfig config(rewriteTo(server));
    ScopedEnv env;
    if (c.token) {
      env.set("ACCESS_TOKEN", *c.token);
    } else {
      env.unset("ACCESS_TOKEN");
    }
    // The two rows with an empty type would share a directory without the word for an unset token:
    // they get creds-unset and creds-, and each one clones.
    const std::string dir = work_ / ("creds-" + c.type + c.token.value_or("unset"));
    Outcome cloned = setupRepo(dir, true, "1", c.type);
    ASSERT_TRUE(cloned.status) << c.type << ": " << cloned.status.error().message();
    bool sawCredentials = false;
    for (const auto& request : server.requests()) {
      if (!request.authorized) continue;
      sawCredentials = true;
      EXPECT_EQ(request.credentials, c.expected) << c.type;
    }
    // The loop alone would pass if no request carried credentials. This also demands that they
    // were sent where expected, and that none were sent for the public type.
    EXPECT_EQ(sawCredentials, !c.expected.empty()) << c.type;
  }
}

// A clone that exists does not excuse a missing token: the update is refused whether ACCESS_TOKEN
// is unset or empty. That holds even for the empty type, whose clone went through with an empty
// token.
TEST_F(RewrittenHost, VendorUpdateWithoutTokenStopsBeforeTheNetwork) {
  struct Case {
    std::string type;
    std::string cloneToken;
  };
  const std::vector<Case> cases = {{"KEENON", "tok-1"}, {"", ""}};
  for (const auto& c : cases) {
    GitServer server(store_.root(), {.password = c.cloneToken});
    GlobalGitConfig config(rewriteTo(server));
    const std::string dir = work_ / ("vendor-" + c.type);
    {
      // This environment ends with the block, so the clone's token is gone before the updates
      // below set up their own.
      ScopedEnv env;
      env.set("ACCESS_TOKEN", c.cloneToken);
      Outcome cloned = setupRepo(dir, true, "1", c.type);
      ASSERT_TRUE(cloned.status) << cloned.status.error().message();
    }
    const size_t requestsAfterClone = server.requests().size();
    for (const bool emptyToken : {false, true}) {
      ScopedEnv env;
      if (emptyToken) {
        env.set("ACCESS_TOKEN", "");
      } else {
        env.unset("ACCESS_TOKEN");
      }
      Outcome update = setupRepo(dir, true, "1", c.type);
      ASSERT_FALSE(update.status) << c.type;
      EXPECT_EQ(update.status.error().message(),
                "ACCESS_TOKEN is missing. Try exporting the environment variable before running "
                "setup. In case of issues, contact Orvel FMS support.");
      EXPECT_EQ(update.console.out, "Repository seems to exist. Trying to update\n");
    }
    // Checked after both updates, so neither the unset nor the empty token may have led to a
    // request.
    EXPECT_EQ(server.requests().size(), requestsAfterClone);
  }
}

TEST_F(HttpProvisioning, RefusalsAreNamedAndTheCloneLeavesNothingBehind) {
  store_.create("public/ros/orvel-agent-ros1.git");
  struct Case {
    std::string name;
    std::string type;
    std::string token;
    std::string repo;      // below the server
    int forcedStatus = 0;  // 0: none
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"wrong token", "KEENON", "not-the-token", "keenon.git", 0, "authentication required"},
      {"public type on a private host", "ROS", kToken, "", 0, "authentication required"},
      {"forbidden", "KEENON", kToken, "keenon.git", 403, "authorization failed"},
      {"not found", "KEENON", kToken, "keenon.git", 404, "repository not found"},
      {"no such repository", "KEENON", kToken, "absent.git", 0, "repository not found"},
  };
  for (const auto& c : cases) {
    for (const bool existedEmpty : {false, true}) {
      GitServer server(store_.root(), {.password = kToken});
      if (c.forcedStatus != 0) server.forceStatus("/" + c.repo, c.forcedStatus);
      // The public type's row has no repository path and finds the server through this rule; the
      // other rows name their address in KEENON_REPO_HTTP_URL.
      GlobalGitConfig rewrite("[url \"" + server.url("") +
                              "\"]\n\tinsteadOf = https://" ORVEL_CODE_HOST "/" ORVEL_REPO_ORG
                              "/\n");
      ScopedEnv env;
      env.set("ACCESS_TOKEN", c.token);
      if (!c.repo.empty()) env.set("KEENON_REPO_HTTP_URL", server.url(c.repo));
      TempDir work;
      // The missing directory lies two levels below ws, which is missing too, so the check further
      // down can tell whether the parents made for the clone were removed again.
      const std::string dir = existedEmpty ? work / "pkg" : work / "ws/src/pkg";
      if (existedEmpty) fs::create_directory(dir);

      Outcome failed = setupRepo(dir, true, "1", c.type);
      ASSERT_FALSE(failed.status) << c.name;
      EXPECT_EQ(failed.status.error().message(), c.expected) << c.name;
      // Refused credentials are not replayed: one request without, one with them.
      EXPECT_LE(server.requests().size(), 2u) << c.name;
      if (existedEmpty) {
        EXPECT_TRUE(fs::is_directory(dir)) << c.name;
        EXPECT_TRUE(fs::is_empty(dir)) << c.name;
        // Nor the directory the clone was built in beside it.
        EXPECT_EQ(listDir(work.path()), std::set<std::string>{"pkg"}) << c.name;
      } else {
        // Looking for ws covers the package directory and both parents at once: a failed clone
        // must take away every level it created.
        EXPECT_FALSE(fs::exists(work / "ws")) << c.name;
      }
      EXPECT_EQ(failed.console.out.find(kToken), std::string::npos) << c.name;
      EXPECT_EQ(failed.console.err.find(kToken), std::string::npos) << c.name;
    }
  }
}

TEST_F(HttpProvisioning, RefusedUpdateLeavesTheCloneAsItWas) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> change;  // upstream and local changes
    std::string expectedPrefix;                          // of the error message
    std::string expectedReadme;
  };
  const std::vector<Case> cases = {
      {"diverged history",
       [&](const std::string&) {
         // Replaces the history instead of adding to it, so the clone's head is no longer an
         // ancestor of the server's and cannot be fast-forwarded.
         store_.rewrite("keenon.git", {.message = "Rewritten\n", .content = "rewritten\n"});
       },
       "non-fast-forward", "agent\n"},
      {"local change in the way",
       [&](const std::string& dir) {
         // The uncommitted edit and the upstream commit touch the same file, so a checkout would
         // have to overwrite the edit. The text written here must survive.
         writeText(dir + "/README.md", "edited here\n");
         store_.commit("keenon.git", {.message = "Upstream\n", .content = "upstream\n"});
       },
       "1 conflict prevents checkout", "edited here\n"},
  };
  for (const auto& c : cases) {
    // The address of c less the start of the vector is the row's index, giving refused-0 and
    // refused-1. This works because c is a reference into the vector, not a copy.
    const std::string dir = work_ / ("refused-" + std::to_string(&c - cases.data()));
    ASSERT_TRUE(setupRepo(dir, true, "1", "KEENON").status) << c.name;
    const std::string head = headOf(dir);
    // The change comes after the clone, or there would be nothing to diverge from. The second row
    // clones the history the first one rewrote, which does not matter because it writes its own
    // README.md.
    c.change(dir);
    Outcome update = setupRepo(dir, true, "1", "KEENON");
    ASSERT_FALSE(update.status) << c.name;
    EXPECT_EQ(update.status.error().message().rfind(c.expectedPrefix, 0), 0u)
        << c.name << ": " << update.status.error().message();
    EXPECT_EQ(update.console.out, "Repository seems to exist. Trying to update\n") << c.name;
    // New commits may have been fetched by now, but neither the head nor the edited file may have
    // moved.
    EXPECT_EQ(headOf(dir), head) << c.name;
    EXPECT_EQ(readText(dir + "/README.md"), c.expectedReadme) << c.name;
  }
}

TEST_F(HttpProvisioning, OnlyTheDirectoryItselfCountsAsAnExistingRepository) {
  ASSERT_TRUE(setupRepo(dir_, true, "1", "KEENON").status);
  const std::string head = headOf(dir_);

  // A directory inside the clone's working tree is not a repository of its own.
  fs::create_directory(dir_ + "/docs");
  // UpdateRepo is called directly because setupRepo, on finding no repository in this empty
  // directory, would go on to clone into it.
  Status update = utils::UpdateRepo(dir_ + "/docs", "KEENON", kToken);
  EXPECT_FALSE(update);
  // Git's usual search through the parent directories would find the outer clone from here. The
  // new directory must get a repository of its own, and the outer head must stay put.
  Outcome nested = setupRepo(dir_ + "/nested", true, "1", "KEENON");
  ASSERT_TRUE(nested.status) << nested.status.error().message();
  EXPECT_EQ(nested.console.out.find("Repository seems to exist"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ + "/nested/.git"));
  EXPECT_EQ(headOf(dir_), head);

  // A bare repository is found, but it has no working tree to update.
  const std::string bare = work_ / "bare.git";
  runGit({"init", "-q", "--bare", bare}, work_.path());
  Outcome bareUpdate = setupRepo(bare, true, "1", "KEENON");
  EXPECT_FALSE(bareUpdate.status);
  EXPECT_EQ(bareUpdate.console.out, "Repository seems to exist. Trying to update\n");
}

// The clone is built beside the package directory and takes its place: a new directory, an
// empty one (whose mode stays), or the directory a symbolic link leads to (the link stays).
TEST_F(HttpProvisioning, TheFinishedCloneTakesThePlaceOfThePackageDirectory) {
  struct Case {
    std::string name;
    std::function<void(const std::string& place)> make;  // the package directory before
    std::string clone;  // where the clone must end up, below the case's directory
    mode_t mode;        // of that directory afterwards
  };
  // The mode a newly created directory gets: with a umask of 022, 0777 becomes 0755.
  const mode_t fresh = 0777 & ~currentUmask();
  const std::vector<Case> cases = {
      {"absent, parents too", [](const std::string&) {}, "ws/src/pkg", fresh},
      {"empty, with its own mode",
       [](const std::string& place) {
         fs::create_directories(place);
         fs::permissions(place, fs::perms(0750));
       },
       "ws/src/pkg", 0750},
      {"a link to an empty directory",
       [](const std::string& place) {
         // The link text "real" is relative and resolves from the link's own parent, so it leads
         // to ws/src/real, where the clone must end up.
         fs::create_directories(fs::path(place).parent_path() / "real");
         fs::create_directory_symlink("real", place);
       },
       "ws/src/real", fresh},
  };
  for (const auto& c : cases) {
    TempDir work;
    const std::string dir = work / "ws/src/pkg";
    c.make(dir);
    Outcome cloned = setupRepo(dir, true, "1", "KEENON");
    ASSERT_TRUE(cloned.status) << c.name << ": " << cloned.status.error().message();
    EXPECT_EQ(readText(work / c.clone + "/README.md"), "agent\n") << c.name;
    // The mask keeps the permission bits alone, so the file type cannot upset the comparison.
    EXPECT_EQ(modeOf(work / c.clone) & 0777, c.mode) << c.name;
    EXPECT_EQ(headOf(dir), firstHash_) << c.name;
    EXPECT_EQ(runGit({"status", "--porcelain"}, dir), "") << c.name;
    // The parent is listed in full, so a leftover build directory would show as an extra name. The
    // directory real belongs there in the link row alone.
    std::set<std::string> expected = {"pkg"};
    if (c.clone != "ws/src/pkg") expected.insert("real");
    EXPECT_EQ(listDir(work / "ws/src"), expected) << c.name;
    EXPECT_EQ(fs::is_symlink(dir), c.clone != "ws/src/pkg") << c.name;
  }
}

// A directory with files but no repository must be refused. The note is read back because removing
// what a failed clone left behind must not take the operator's files with it.
TEST_F(HttpProvisioning, ADirectoryHoldingFilesIsNeitherClonedIntoNorCleared) {
  fs::create_directories(dir_);
  writeText(dir_ + "/notes.txt", "operator notes\n");
  Outcome outcome = setupRepo(dir_, true, "1", "KEENON");
  EXPECT_FALSE(outcome.status);
  EXPECT_EQ(readText(dir_ + "/notes.txt"), "operator notes\n");
  EXPECT_FALSE(fs::exists(dir_ + "/.git"));
}

TEST_F(HttpProvisioning, FollowsRedirectsOnTheSameHostOnly) {
  const std::string port = std::to_string(server_.port());
  server_.redirect("/moved.git", "http://127.0.0.1:" + port + "/keenon.git");
  // Same port but another host name: localhost commonly leads to the same machine, so it is the
  // change of name, not an unreachable server, that has to stop the client.
  server_.redirect("/offsite.git", "http://localhost:" + port + "/keenon.git");
  env_.set("KEENON_REPO_HTTP_URL", server_.url("moved.git"));
  Outcome moved = setupRepo(work_ / "moved", true, "1", "KEENON");
  EXPECT_TRUE(moved.status) << moved.status.error().message();

  env_.set("KEENON_REPO_HTTP_URL", server_.url("offsite.git"));
  Outcome offsite = setupRepo(work_ / "offsite", true, "1", "KEENON");
  EXPECT_FALSE(offsite.status);
  EXPECT_FALSE(fs::exists(work_ / "offsite"));
  // Checking the requests matters beside the failed status: a client could follow the redirect,
  // hand over the token and only then fail. The name is compared as a prefix because a port may
  // follow it.
  for (const auto& request : server_.requests()) {
    EXPECT_NE(request.host.rfind("localhost", 0), 0u) << "the token went to another host";
  }
}

TEST_F(HttpProvisioning, NeverPrintsTheToken) {
  const std::string port = std::to_string(server_.port());
  const RefusingPort refusing;
  // The token sits in the user part for a missing repository and a refused connection, and in the
  // path as a repository name, so messages that quote an address would give it away. The first
  // address succeeds and covers the normal output.
  const std::vector<std::string> addresses = {
      server_.url("keenon.git"),
      "http://orvel-cli:" + std::string(kToken) + "@127.0.0.1:" + port + "/absent.git",
      "http://orvel-cli:" + std::string(kToken) + "@127.0.0.1:" + std::to_string(refusing.port()) +
          "/keenon.git",
      "http://127.0.0.1:" + port + "/" + kToken + ".git",
  };
  std::string printed;
  // Output and error messages from every address and both runs are gathered in one string and
  // searched together at the end.
  for (const auto& address : addresses) {
    env_.set("KEENON_REPO_HTTP_URL", address);
    const std::string dir = work_ / ("leak-" + std::to_string(&address - addresses.data()));
    for (int run = 0; run < 2; ++run) {  // a clone, then an update where there is a clone
      Outcome outcome = setupRepo(dir, true, "1", "KEENON");
      printed += outcome.console.out + outcome.console.err;
      if (!outcome.status) printed += outcome.status.error().message();
    }
  }
  // Proves that output was really collected; with an empty string the search for the token would
  // pass on its own.
  EXPECT_NE(printed.find("Repositary cloned to"), std::string::npos);
  EXPECT_EQ(printed.find(kToken), std::string::npos) << printed;
}

}  // namespace
}  // namespace orvel::testing

namespace orvel::testing {
namespace {

TEST(HttpsProvisioning, RefusesAnUntrustedServerDirectlyAndThroughTheUserProxy) {
  RepoStore store;
  const std::string hash = store.create("keenon.git");
  TempDir certificates;
  GitServer server(store.root(),
                   {.password = kToken, .tls = makeSelfSignedIdentity(certificates.path())});
  ConnectProxy proxy;
  const std::string port = std::to_string(server.port());
  // The server itself works for a client told to skip verification.
  const std::string listed =
      runGit({"-c", "http.sslVerify=false", "ls-remote",
              "https://orvel-cli:" + std::string(kToken) + "@127.0.0.1:" + port + "/keenon.git"},
             store.root());
  // With the repository, the token and the TLS server shown to work, the failures below can be put
  // down to the certificate check.
  ASSERT_NE(listed.find(hash), std::string::npos);
  // Taken after ls-remote, whose own requests would otherwise count against the refused clones.
  const size_t requestsBefore = server.requests().size();

  // The direct pass must come first: the proxy keeps its lines across both passes, so the list has
  // to be empty after the first and hold one line after the second.
  for (const bool viaProxy : {false, true}) {
    std::optional<GlobalGitConfig> config;
    if (viaProxy) {
      config.emplace("[http]\n\tproxy = http://127.0.0.1:" + std::to_string(proxy.port()) + "\n");
    }
    ScopedEnv env;
    env.set("ACCESS_TOKEN", kToken);
    env.set("KEENON_REPO_HTTP_URL", server.url("keenon.git"));
    TempDir work;
    Outcome outcome = setupRepo(work / "ws/keenon", true, "1", "KEENON");
    ASSERT_FALSE(outcome.status) << viaProxy;
    EXPECT_NE(outcome.status.error().message().find("certificate"), std::string::npos)
        << outcome.status.error().message();
    // The refusal must also leave no trace of the parent directory made on the way to the clone.
    EXPECT_FALSE(fs::exists(work / "ws")) << viaProxy;
    // Refused at the handshake: no request, so no credentials, reached the server.
    EXPECT_EQ(server.requests().size(), requestsBefore) << viaProxy;
    const auto lines = proxy.requestLines();
    if (viaProxy) {
      ASSERT_EQ(lines.size(), 1u);
      // The CONNECT line names the server itself, which shows that the client asked for a tunnel
      // to it and met its certificate through the proxy.
      EXPECT_EQ(lines[0].rfind("CONNECT 127.0.0.1:" + port + " ", 0), 0u) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

}  // namespace
}  // namespace orvel::testing
