// Cloning and updating over SSH: a real sshd, the user's SSH agent, and the known-hosts files.

#include <gtest/gtest.h>

#include <filesystem>

#include "git_fixture.hpp"
#include "provisioning_fixtures.hpp"
#include "support/git_server.hpp"
#include "support/process.hpp"
#include "support/ssh_server.hpp"
#include "utils/git.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

// The tests differ only in directory and type; the other two arguments stay fixed, so a differing
// outcome comes from the environment, the known-hosts files or the server.
Outcome setupOverSsh(const std::string& dir, const std::string& type) {
  return setupRepo(dir, false, "1", type);
}

// Both runs use the same directory: the first finds nothing there and must clone, the second finds
// the clone and must update it.
TEST_F(SshProvisioning, ClonesThroughTheAgentAndUpdates) {
  const std::string dir = work_ / "keenon";
  Outcome cloned = setupOverSsh(dir, "KEENON");
  ASSERT_TRUE(cloned.status) << cloned.status.error().message() << "\n" << server_.log();
  const std::string tail = "Repositary cloned to " + dir + "\ncommit " + hash_ +
                           "\nAuthor: Ada Builder <ada@example.com>\n"
                           "Date:   Tue Mar 05 14:07:09 2024 +0100\n\n    Initial agent\n\n\n";
  // If the output were shorter than the tail, the unsigned subtraction below would wrap to a huge
  // position and substr would throw. The assertion ends the test first, with both sizes shown.
  ASSERT_GE(cloned.console.out.size(), tail.size());
  EXPECT_EQ(cloned.console.out.substr(cloned.console.out.size() - tail.size()), tail);
  EXPECT_EQ(readText(dir + "/README.md"), "agent\n");

  // The new commit gives the second run something to fetch. Without it the answer would be "Repo
  // is already up-to-date", as in the MIR test below.
  const std::string second =
      store_.commit("integrations/keenon.git", {.message = "Second\n", .content = "two\n"});
  Outcome updated = setupOverSsh(dir, "KEENON");
  ASSERT_TRUE(updated.status) << updated.status.error().message();
  // A search with rfind from position 0 can match only at the start, so a result of 0 means the
  // output begins with this text. What follows the commit hash is left unchecked.
  EXPECT_EQ(
      updated.console.out.rfind("Repository seems to exist. Trying to update\nRepo updated at " +
                                    dir + "\ncommit " + second + "\n",
                                0),
      0u)
      << updated.console.out;
  EXPECT_EQ(readText(dir + "/README.md"), "two\n");
}

// Every case gets its own known-hosts file and its own clone directory, so no case finds a clone
// left by an earlier one and takes the update path instead.
TEST_F(SshProvisioning, TrustsOnlyAKnownUnchangedHostKey) {
  const std::string emptyFile = work_ / "empty_known_hosts";
  writeText(emptyFile, "");
  const std::string hashedFile = work_ / "hashed_known_hosts";
  writeText(hashedFile, server_.knownHostsLine() + "\n");
  // ssh-keygen -H rewrites the file in place, replacing the readable host names by hashes.
  RunOptions hash;
  hash.args = {"-H", "-f", hashedFile};
  ASSERT_EQ(runProgram("/usr/bin/ssh-keygen", hash).status, 0);
  // Proves that the hashing took place. With the address still readable, the "hashed entry" case
  // would merely repeat "exact entry".
  ASSERT_EQ(readText(hashedFile).find("127.0.0.1"), std::string::npos);

  struct Case {
    std::string name;
    std::string knownHosts;  // file contents; the files live in work_
    bool separateFiles;      // list an empty file first, then this one
    bool trusted;
  };
  const std::string port = std::to_string(server_.port());
  const std::vector<Case> cases = {
      {"exact entry", server_.knownHostsLine() + "\n", false, true},
      {"entry in the second listed file", server_.knownHostsLine() + "\n", true, true},
      // libssh2's own reader gives up at such a line, with every entry after it.
      {"after a line cut short", "[127.0.0.1]:1 ssh-ed25519\n" + server_.knownHostsLine() + "\n",
       false, true},
      {"hashed entry", readText(hashedFile), false, true},
      {"changed key", server_.otherKnownHostsLine() + "\n", false, false},
      {"unknown host", "[127.0.0.1]:1 " + server_.hostKey() + "\n", false, false},
      {"no entries", "", false, false},
      {"port left out", "127.0.0.1 " + server_.hostKey() + "\n", false, false},
      {"revoked key",
       "@revoked [127.0.0.1]:" + port + " " + server_.hostKey() + "\n" + server_.knownHostsLine() +
           "\n",
       false, false},
  };
  for (const auto& c : cases) {
    // The reference points into the vector, so the subtraction gives the case's index:
    // known_hosts_0 and clone_0 for the first. Looping over copies would break this.
    const std::string file = work_ / ("known_hosts_" + std::to_string(&c - cases.data()));
    writeText(file, c.knownHosts);
    // SSH_KNOWN_HOSTS takes a list separated by colons. The empty file comes first, so trust has
    // to come from the second.
    env_.set("SSH_KNOWN_HOSTS", c.separateFiles ? emptyFile + ":" + file : file);
    const std::string dir = work_ / ("clone_" + std::to_string(&c - cases.data()));
    Outcome outcome = setupOverSsh(dir, "KEENON");
    EXPECT_EQ(outcome.status.ok(), c.trusted)
        << c.name << ": " << (outcome.status ? "" : outcome.status.error().message());
    if (!c.trusted) {
      EXPECT_FALSE(fs::exists(dir)) << c.name;
      // The EXPECT above does not stop the test, so a wrongly accepted host still gets here. It
      // has no error to read, hence this check.
      if (!outcome.status) {
        EXPECT_NE(outcome.status.error().message().find("host key"), std::string::npos)
            << c.name << ": " << outcome.status.error().message();
      }
    }
  }
}

TEST_F(SshProvisioning, UpdateChecksTheHostKeyToo) {
  const std::string dir = work_ / "keenon";
  ASSERT_TRUE(setupOverSsh(dir, "KEENON").status);
  // The clone exists by now and the server is the same; only the recorded key differs. The refusal
  // must therefore come from the update's own connection.
  writeText(knownHosts_, server_.otherKnownHostsLine() + "\n");
  Outcome update = setupOverSsh(dir, "KEENON");
  ASSERT_FALSE(update.status);
  // This wording is narrower than the "host key" looked for above: a changed key has to be told
  // apart from a host that is merely unknown.
  EXPECT_NE(update.status.error().message().find("has changed"), std::string::npos)
      << update.status.error().message();
}

TEST_F(SshProvisioning, WithoutAnAgentTheCloneFailsAndLeavesNothing) {
  // Two ways to have no agent: the variable is unset, or it names a socket that does not exist.
  for (const bool socketGone : {false, true}) {
    ScopedEnv env;
    if (socketGone) {
      env.set("SSH_AUTH_SOCK", work_ / "no-agent.sock");
    } else {
      env.unset("SSH_AUTH_SOCK");
    }
    // Neither "ws" nor "keenon" exists beforehand. The check below looks at the parent, so a
    // failed clone must also remove the directories it made on the way. The second pass reuses the
    // path and relies on that.
    const std::string dir = work_ / "ws/keenon";
    Outcome outcome = setupOverSsh(dir, "KEENON");
    EXPECT_FALSE(outcome.status) << socketGone;
    EXPECT_FALSE(fs::exists(work_ / "ws")) << socketGone;
  }
}

TEST_F(SshProvisioning, RewrittenCodeHostAddressKeepsItsPort) {
  // The built SSH form is scp-like (port 22); the user's rule sends it to this server instead.
  store_.create("integrations/mir.git", {.content = "mir agent\n"});
  // Git replaces the insteadOf prefix and keeps the rest, so "integrations/mir.git" is looked up
  // under the store's root on the test server, where it was created above.
  GlobalGitConfig config("[url \"" + server_.url(store_.root()) +
                         "/\"]\n\tinsteadOf = git@" ORVEL_CODE_HOST ":" ORVEL_REPO_ORG "/\n");
  const std::string dir = work_ / "mir";
  Outcome cloned = setupOverSsh(dir, "MIR");
  ASSERT_TRUE(cloned.status) << cloned.status.error().message();
  EXPECT_EQ(readText(dir + "/README.md"), "mir agent\n");
  // Nothing was committed in between, so the whole output can be compared. The run also shows that
  // the update, like the clone, follows the rewriting rule.
  Outcome again = setupOverSsh(dir, "MIR");
  ASSERT_TRUE(again.status) << again.status.error().message();
  EXPECT_EQ(again.console.out,
            "Repository seems to exist. Trying to update\nRepo is already up-to-date\n");
}

}  // namespace
}  // namespace orvel::testing

namespace orvel::testing {
namespace {

TEST(SshPasswordServer, NeverOffersTheTokenAsAPassword) {
  SshServer server(/*publicKeyLogin=*/false);
  RepoStore store;
  store.create("keenon.git");
  TempDir work;
  writeText(work / "known_hosts", server.knownHostsLine() + "\n");
  ScopedEnv env;
  env.set("SSH_AUTH_SOCK", server.agentSocket());
  env.set("SSH_KNOWN_HOSTS", work / "known_hosts");
  env.set("ACCESS_TOKEN", "tok-ssh");
  // Named like the HTTPS user, so libgit2 itself would not hold a password back.
  env.set("KEENON_REPO_GIT_URL",
          "ssh://orvel-cli@127.0.0.1:" + std::to_string(server.port()) + store.path("keenon.git"));
  Outcome outcome = setupOverSsh(work / "keenon", "KEENON");
  EXPECT_FALSE(outcome.status);
  EXPECT_FALSE(fs::exists(work / "keenon"));
  const std::string log = server.log();
  // The server must have been reached at all; otherwise the missing "password" in the next check
  // would prove nothing.
  EXPECT_NE(log.find("Connection from 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("password"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvel::testing
