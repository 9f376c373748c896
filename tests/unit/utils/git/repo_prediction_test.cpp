// The read-only prediction of repository provisioning, against the same real Git peers as the
// clone and the update: it must foresee what SetupRepo then does, fail where SetupRepo fails with
// the same words, and leave every file where it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "git_fixture.hpp"
#include "provisioning_fixtures.hpp"
#include "support/git_server.hpp"
#include "support/process.hpp"
#include "support/silent_server.hpp"
#include "support/ssh_server.hpp"
#include "support/tls.hpp"
#include "support/tree.hpp"
#include "utils/git.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using Kind = utils::RepoPrediction::Kind;

// Calls utils::PredictRepo on a package directory and compares its kind, commits, address or error
// message with what the real setup does there. The prediction comes before the run it is compared
// with, because that run can bring about the very state that was to be foretold. predict keeps the
// result together with the console output caught meanwhile. A footprint taken before and another
// after a prediction go to changesBetween, whose text is empty when nothing on disk moved. The
// servers' request lists show whether the network was asked.
struct Predicted {
  Result<utils::RepoPrediction> result = Error("not run");
  Console console;
};

// The token is read from ACCESS_TOKEN on each call, so a change the test makes to the environment
// takes effect; an unset variable is passed on as an empty token. The fixed "1" matches the
// setupRepo calls these predictions are compared with.
Predicted predict(const std::string& dir, bool http, const std::string& type) {
  const char* token = std::getenv("ACCESS_TOKEN");
  Predicted p;
  p.console = captureConsole(
      [&] { p.result = utils::PredictRepo(dir, http, "1", type, token ? token : ""); });
  return p;
}

// Success reads as "", so comparing this with an expected message also fails when the run wrongly
// succeeded.
std::string messageOf(const Status& status) { return status ? "" : status.error().message(); }

// Every entry below root by its identity and time stamps as well as its bytes: a file written
// again with the same bytes, or replaced by a rename, shows too.
struct Footprint {
  std::map<std::string, Entry> tree;
  std::map<std::string, std::string> stamps;  // path: inode, size, mtime and ctime
};

Footprint footprintOf(const std::string& root) {
  Footprint f{snapshotTree(root), {}};
  const auto stamp = [&](const fs::path& path) {
    struct stat st {};
    // lstat describes a symbolic link itself, not what it leads to. An entry that cannot be read
    // gets no stamp.
    if (::lstat(path.c_str(), &st) != 0) return;
    // A rename over the file changes the inode, and a rewrite that puts the old mtime back still
    // moves the ctime, which programs cannot set at will. Access time is left out, so merely
    // reading a file keeps its stamp equal.
    f.stamps[path.string()] =
        std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
        std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  };
  // The iterator below starts under root, so root is stamped on its own. Its mtime also betrays a
  // temporary file that was created directly in it and deleted again before the second footprint.
  stamp(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) stamp(entry.path());
  return f;
}

// Adds what the stamps show to what treeDifferences finds. A file rewritten with the same bytes
// may go from "12 5 100.0 100.0" to "12 5 101.0 101.0" and is then listed as touched, though its
// content is equal. The second loop is needed because the first visits only paths that exist
// afterwards.
std::string changesBetween(const Footprint& before, const Footprint& after) {
  std::string changes = treeDifferences(before.tree, after.tree);
  for (const auto& [path, stamp] : after.stamps) {
    const auto it = before.stamps.find(path);
    if (it == before.stamps.end()) {
      changes += "added " + path + "\n";
    } else if (it->second != stamp) {
      changes += "touched " + path + "\n";
    }
  }
  for (const auto& [path, stamp] : before.stamps) {
    if (after.stamps.count(path) == 0) changes += "removed " + path + "\n";
  }
  return changes;
}

// Takes one clone through three predictions: Unchanged right after cloning, Update once the server
// has a second commit, and Unchanged again after the real update.
TEST_F(HttpProvisioning, PredictionForeseesWhatTheUpdateThenDoes) {
  ASSERT_TRUE(setupRepo(dir_, true, "1", "KEENON").status);
  Predicted same = predict(dir_, true, "KEENON");
  ASSERT_TRUE(same.result) << same.result.error().message();
  EXPECT_EQ(same.result->kind, Kind::Unchanged);
  EXPECT_EQ(same.result->localCommit, firstHash_);
  EXPECT_EQ(same.result->remoteCommit, firstHash_);
  EXPECT_EQ(same.result->address, server_.url("keenon.git"));
  // Nothing of SetupRepo's console output: the dry run reports in its own words.
  EXPECT_EQ(same.console.out, "");
  EXPECT_EQ(same.console.err, "");

  // The commit goes into the served repository alone, so the clone stays one commit behind until
  // SetupRepo runs.
  const std::string second =
      store_.commit("keenon.git", {.message = "Second\n", .content = "agent v2\n"});
  Predicted newer = predict(dir_, true, "KEENON");
  ASSERT_TRUE(newer.result) << newer.result.error().message();
  EXPECT_EQ(newer.result->kind, Kind::Update);
  EXPECT_EQ(newer.result->localCommit, firstHash_);
  EXPECT_EQ(newer.result->remoteCommit, second);
  // The prediction has named the second commit by now, yet the clone must still stand on the
  // first.
  EXPECT_EQ(headOf(dir_), firstHash_);

  utils::RepoOutcome outcome;
  Status updated;
  // SetupRepo is called directly here because its last parameter reports the kind and commit to
  // hold against the prediction.
  captureConsole([&] { updated = utils::SetupRepo(dir_, true, "1", "KEENON", kToken, &outcome); });
  ASSERT_TRUE(updated) << messageOf(updated);
  EXPECT_EQ(outcome.kind, utils::RepoOutcome::Kind::Updated);
  EXPECT_EQ(outcome.commit, newer.result->remoteCommit);

  Predicted after = predict(dir_, true, "KEENON");
  ASSERT_TRUE(after.result) << after.result.error().message();
  EXPECT_EQ(after.result->kind, Kind::Unchanged);
  EXPECT_EQ(after.result->localCommit, second);
}

// A fetch would write FETCH_HEAD, objects and the remote-tracking branch; an update's prediction
// sees the new commit and writes none of them, nor anything in the working tree or the home.
TEST_F(HttpProvisioning, PredictionWritesNothing) {
  ASSERT_TRUE(setupRepo(dir_, true, "1", "KEENON").status);
  const std::string second = store_.commit("keenon.git", {.message = "Second\n", .content = "2\n"});
  // Both footprints are taken after the clone and the new commit exist, which leaves the
  // prediction as the one step between them and their counterparts.
  const Footprint clone = footprintOf(dir_);
  const Footprint home = footprintOf(testHome());
  Predicted p = predict(dir_, true, "KEENON");
  ASSERT_TRUE(p.result) << p.result.error().message();
  // The comparison below means little unless the new commit was seen: with Unchanged there would
  // be nothing to fetch, and so nothing to write by mistake.
  ASSERT_EQ(p.result->kind, Kind::Update);
  EXPECT_EQ(p.result->remoteCommit, second);
  EXPECT_EQ(changesBetween(clone, footprintOf(dir_)), "");
  EXPECT_EQ(changesBetween(home, footprintOf(testHome())), "");

  // The same footprint shows what the update does write.
  ASSERT_TRUE(setupRepo(dir_, true, "1", "KEENON").status);
  // This is the control for the empty results above: a changesBetween that missed everything would
  // pass them but fail here.
  EXPECT_NE(changesBetween(clone, footprintOf(dir_)).find("FETCH_HEAD"), std::string::npos);
}

// Where there is no repository yet, the address and the directory alone decide the answer, so both
// commits stay empty and the server's request count must not move. The real setup then runs on the
// same directory: rows with an expected address must clone, and the others must fail with the
// prediction's own message.
TEST_F(HttpProvisioning, PredictedCloneAsksTheNetworkNothing) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string name;
    std::string type;
    std::optional<std::string> address;  // KEENON_REPO_HTTP_URL: nullopt keeps the fixture's,
                                         // "" unsets it
    std::string config;                  // the user's Git configuration
    std::function<void(const std::string& dir)> make;
    std::string expectedAddress;  // of the prediction; "" when it fails
  };
  // Swaps the code host's prefix for the test server's, so the address ending in
  // integrations/keenon.git under the organisation becomes server_.url("integrations/keenon.git").
  const std::string rewrite = "[url \"" + server_.url("") +
                              "\"]\n\tinsteadOf = https://" ORVEL_CODE_HOST "/" ORVEL_REPO_ORG
                              "/\n";
  // The insteadOf row leads to this path, not to keenon.git, and its real clone needs a repository
  // there.
  store_.create("integrations/keenon.git");
  const std::vector<Case> cases = {
      {"absent, parents too", "KEENON", std::nullopt, "", [](const std::string&) {},
       server_.url("keenon.git")},
      {"empty directory", "KEENON", std::nullopt, "",
       [](const std::string& dir) { fs::create_directories(dir); }, server_.url("keenon.git")},
      {"address with credentials", "KEENON",
       "http://orvel-cli:" + std::string(kToken) + "@127.0.0.1:" + port + "/keenon.git", "",
       [](const std::string&) {}, "http://127.0.0.1:" + port + "/keenon.git"},
      {"the user's insteadOf rule", "KEENON", "", rewrite, [](const std::string&) {},
       server_.url("integrations/keenon.git")},
      {"directory holding files", "KEENON", std::nullopt, "",
       [](const std::string& dir) {
         fs::create_directories(dir);
         writeText(dir + "/notes.txt", "operator notes\n");
       },
       ""},
      {"token in clear to a remote host", "KEENON", "http://192.0.2.1:9/keenon.git", "",
       [](const std::string&) {}, ""},
  };
  for (const auto& c : cases) {
    TempDir work;
    const std::string dir = work / "ws/src/pkg";
    c.make(dir);
    // Lives for one row: a later row with nullopt counts on finding the fixture's address again
    // after an earlier row unset or replaced it.
    ScopedEnv env;
    if (c.address && c.address->empty()) env.unset("KEENON_REPO_HTTP_URL");
    if (c.address && !c.address->empty()) env.set("KEENON_REPO_HTTP_URL", *c.address);
    // Filled for the row that brings its own configuration, and kept to the end of the row so that
    // the prediction and the real run both work under it.
    std::optional<GlobalGitConfig> config;
    if (!c.config.empty()) config.emplace(c.config);
    // Taken of the whole work directory because dir may not exist yet; a parent made by the
    // prediction, such as ws, would show as well.
    const Footprint before = footprintOf(work.path());
    const size_t requestsBefore = server_.requests().size();

    Predicted p = predict(dir, true, c.type);
    // Counted from the start of the row, since the real clones of earlier rows have already sent
    // requests to this server.
    EXPECT_EQ(server_.requests().size(), requestsBefore) << c.name;
    EXPECT_EQ(changesBetween(before, footprintOf(work.path())), "") << c.name;
    EXPECT_EQ(p.console.out + p.console.err, "") << c.name;

    // Runs after the checks above because it may create dir and contact the server, which would
    // upset both the footprint and the request count.
    Outcome real = setupRepo(dir, true, "1", c.type);
    if (c.expectedAddress.empty()) {
      ASSERT_FALSE(p.result) << c.name;
      ASSERT_FALSE(real.status) << c.name;
      EXPECT_EQ(p.result.error().message(), real.status.error().message()) << c.name;
    } else {
      ASSERT_TRUE(p.result) << c.name << ": " << p.result.error().message();
      EXPECT_EQ(p.result->kind, Kind::Clone) << c.name;
      EXPECT_EQ(p.result->address, c.expectedAddress) << c.name;
      EXPECT_EQ(p.result->localCommit + p.result->remoteCommit, "") << c.name;
      EXPECT_TRUE(real.status) << c.name << ": " << messageOf(real.status);
    }
  }
}

// The dry run's exit status is the real run's: each failure the update meets before it changes
// anything is the prediction's too, word for word.
TEST_F(HttpProvisioning, PredictionFailsAsTheUpdateFails) {
  ASSERT_TRUE(setupRepo(dir_, true, "1", "KEENON").status);
  struct Case {
    std::string name;
    std::optional<std::string> token;  // nullopt: the fixture's
    int forcedStatus = 0;
    std::string expected;
    // False in the row with an empty token, where the refusal must come before the first request.
    bool networkAsked = true;
  };
  const std::vector<Case> cases = {
      {"refused token", "not-the-token", 0, "authentication required"},
      {"forbidden", std::nullopt, 403, "authorization failed"},
      {"not found", std::nullopt, 404, "repository not found"},
      {"no token", "", 0,
       "ACCESS_TOKEN is missing. Try exporting the environment variable before running setup. In "
       "case of issues, contact Orvel FMS support.",
       false},
  };
  for (const auto& c : cases) {
    // Each row gets its own server, so neither a forced status nor recorded requests carry over to
    // the next.
    GitServer server(store_.root(), {.password = kToken});
    if (c.forcedStatus != 0) server.forceStatus("/keenon.git", c.forcedStatus);
    // The prediction and the update follow the address stored in the clone, so origin is pointed
    // at this row's server.
    runGit({"config", "remote.origin.url", server.url("keenon.git")}, dir_);
    ScopedEnv env;
    if (c.token) env.set("ACCESS_TOKEN", *c.token);

    Predicted p = predict(dir_, true, "KEENON");
    ASSERT_FALSE(p.result) << c.name;
    EXPECT_EQ(p.result.error().message(), c.expected) << c.name;
    // Checked before the real setup below, whose requests would land in the same list.
    EXPECT_EQ(server.requests().empty(), !c.networkAsked) << c.name;
    Outcome real = setupRepo(dir_, true, "1", "KEENON");
    EXPECT_EQ(messageOf(real.status), c.expected) << c.name;
  }
}

// The update's own limits hold the prediction: a code host that never answers, and one whose
// connection never completes.
TEST_F(HttpProvisioning, PredictionStopsAtTheUpdatesTimeLimits) {
  ASSERT_TRUE(setupRepo(dir_, true, "1", "KEENON").status);
  // Both peers must stay up through the whole loop; the table takes their ports, and the second
  // one's port is also part of an expected message.
  SilentServer silent;
  FullQueue full;
  struct Case {
    std::string name;
    int port;
    std::string setting;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"silent code host", silent.port(), "ORVEL_STALL_TIMEOUT",
       "transfer stalled: less than 1 KiB moved in 1 second (ORVEL_STALL_TIMEOUT)"},
      {"connection never completes", full.port(), "ORVEL_CONNECT_TIMEOUT",
       "connection to 127.0.0.1:" + std::to_string(full.port()) +
           " timed out after 1 seconds (ORVEL_CONNECT_TIMEOUT)"},
  };
  for (const auto& c : cases) {
    runGit({"config", "remote.origin.url",
            "http://127.0.0.1:" + std::to_string(c.port) + "/keenon.git"},
           dir_);
    ScopedEnv env;
    // One second keeps the test short, as each row runs into its limit twice, once for the
    // prediction and once for the update.
    env.set(c.setting, "1");
    Predicted p = predict(dir_, true, "KEENON");
    ASSERT_FALSE(p.result) << c.name;
    EXPECT_EQ(p.result.error().message(), c.expected) << c.name;
    EXPECT_EQ(messageOf(setupRepo(dir_, true, "1", "KEENON").status), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orvel::testing

namespace orvel::testing {
namespace {

// Over HTTPS through the user's proxy: the prediction takes the proxy, and refuses the untrusted
// certificate there as the update does, before any request reaches the code host.
TEST(HttpsPrediction, GoesThroughTheUserProxyAndRefusesAnUntrustedServer) {
  RepoStore store;
  store.create("keenon.git");
  TempDir certificates;
  GitServer server(store.root(),
                   {.password = kToken, .tls = makeSelfSignedIdentity(certificates.path())});
  ConnectProxy proxy;
  TempDir work;
  const std::string dir = work / "keenon";
  // Git clones from the plain path, because provisioning would refuse this server's certificate.
  // Origin is pointed at the HTTPS address afterwards, which gives the prediction an existing
  // clone to ask about.
  runGit({"clone", "-q", store.path("keenon.git"), dir}, work.path());
  runGit({"config", "remote.origin.url", server.url("keenon.git")}, dir);
  GlobalGitConfig config("[http]\n\tproxy = http://127.0.0.1:" + std::to_string(proxy.port()) +
                         "\n");
  ScopedEnv env;
  env.set("ACCESS_TOKEN", kToken);

  Predicted p = predict(dir, true, "KEENON");
  ASSERT_FALSE(p.result);
  EXPECT_NE(p.result.error().message().find("certificate"), std::string::npos)
      << p.result.error().message();
  const auto lines = proxy.requestLines();
  // The lines are read before the real setup, which would add its own. The count is asserted
  // because lines[0] is used next.
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 tests for a prefix. The space after the port keeps 8443 from matching
  // 84431.
  EXPECT_EQ(lines[0].rfind("CONNECT 127.0.0.1:" + std::to_string(server.port()) + " ", 0), 0u)
      << lines[0];
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(messageOf(setupRepo(dir, true, "1", "KEENON").status), p.result.error().message());
}

// Takes one directory through Clone, Unchanged and Update over SSH, which the false argument
// selects, and ends with a host key that no longer matches.
TEST_F(SshProvisioning, PredictionAsksThroughTheAgentWritesNothingAndChecksTheHostKey) {
  const std::string dir = work_ / "keenon";
  Predicted clone = predict(dir, false, "KEENON");
  ASSERT_TRUE(clone.result) << clone.result.error().message();
  EXPECT_EQ(clone.result->kind, Kind::Clone);
  // What may be shown of an address keeps no user part.
  EXPECT_EQ(clone.result->address, "ssh://127.0.0.1:" + std::to_string(server_.port()) +
                                       store_.path("integrations/keenon.git"));
  ASSERT_TRUE(setupRepo(dir, false, "1", "KEENON").status);

  Predicted same = predict(dir, false, "KEENON");
  ASSERT_TRUE(same.result) << same.result.error().message();
  EXPECT_EQ(same.result->kind, Kind::Unchanged);
  EXPECT_EQ(same.result->remoteCommit, hash_);

  const std::string second =
      store_.commit("integrations/keenon.git", {.message = "Second\n", .content = "two\n"});
  const Footprint before = footprintOf(work_.path());  // the clone and the known-hosts file
  const Footprint home = footprintOf(testHome());
  Predicted newer = predict(dir, false, "KEENON");
  ASSERT_TRUE(newer.result) << newer.result.error().message();
  EXPECT_EQ(newer.result->kind, Kind::Update);
  EXPECT_EQ(newer.result->localCommit, hash_);
  EXPECT_EQ(newer.result->remoteCommit, second);
  EXPECT_EQ(changesBetween(before, footprintOf(work_.path())), "");
  EXPECT_EQ(changesBetween(home, footprintOf(testHome())), "");

  // Replaces the recorded key with a different one, so the server's real key contradicts it. This
  // comes last because later connections would be refused too.
  writeText(knownHosts_, server_.otherKnownHostsLine() + "\n");
  Predicted changedKey = predict(dir, false, "KEENON");
  ASSERT_FALSE(changedKey.result);
  EXPECT_NE(changedKey.result.error().message().find("has changed"), std::string::npos)
      << changedKey.result.error().message();
  // The update must refuse the changed key as well, and in the same words.
  EXPECT_EQ(messageOf(setupRepo(dir, false, "1", "KEENON").status),
            changedKey.result.error().message());
}

}  // namespace
}  // namespace orvel::testing
