// setup end to end, runs that fail: what each failure prints and exits with, the steps that stop
// the run before anything is written, and a pull the code host refuses.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "setup_fixture.hpp"

namespace orvel::testing {
namespace {

// Three tests run setup() against served fleets and real Git repositories, and expect exit status
// 255 with the cause on the last line of standard output. The first two walk tables whose cases
// share one fake home, service and repository store, so a round wipes what the one before it left
// and sets the service's answers again before it calls setup(). The third keeps its workspace
// between two runs, because the update it tests needs the clone from the first.
TEST_F(Setup, Failures) {
  enrolWith("");
  struct Case {
    std::string name;
    std::string type;
    int postStatus;
    std::map<std::string, std::string> env;
    std::string out;  // the last line printed, as a prefix
  };
  // The post is refused after the package is in place, while the other cases stop earlier.
  // CONFIG_PATH "a/b" fails because "a" does not exist in the fresh clone. The blank PACKAGE_PATH
  // and ROS_VERSION replace the values setup() would otherwise pass.
  const Case cases[] = {
      {"post refused",
       "ROS",
       400,
       {},
       "error sending configuration to Orvel FMS - got a 400 Bad Request response\n"},
      {"wrong access token",
       "OTTO",
       200,
       {{"ACCESS_TOKEN", "wrong"}},
       "Invalid ACCESS_TOKEN. Contact Orvel FMS support for help.\n"},
      {"parent of the configuration directory missing",
       "OTTO",
       200,
       {{"CONFIG_PATH", "a/b"}},
       "error creating configuration directory - "},
      {"no package path",
       "ROS",
       200,
       {{"PACKAGE_PATH", ""}, {"ROS_VERSION", ""}},
       "error retrieving environment - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A clone left by an earlier case would send the run down the update path instead of the clone
    // path.
    std::filesystem::remove_all(workspace());
    std::filesystem::create_directories(workspace());
    serveFleet(fleetJson(c.type), c.postStatus);
    auto env = c.env;
    env["OTTO_REPO_HTTP_URL"] = git->url("integrations/otto.git");
    RunResult r = setup({}, env);
    EXPECT_EQ(r.status, 255);
    // The search starts before the final newline, or it would find that one. For "a\nbc\n" (5
    // characters) it starts at index 3, finds the newline at 1 and yields "bc\n".
    const size_t lastLine = r.out.rfind('\n', r.out.size() - 2);
    const std::string last = r.out.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
    // An expectation that ends in a newline is matched as a whole line; the two that end in " - "
    // leave the system's reason open.
    EXPECT_EQ(last.substr(0, c.out.size()), c.out) << r.out;
    EXPECT_EQ(r.out.find("SETUP END"), std::string::npos);
    // The configuration is written before it is posted, so a refused post leaves the file in the
    // package.
    if (c.postStatus == 400) {
      EXPECT_TRUE(fileExists(workspace() + "/orvel-agent/config/config.yaml"));
    }
  }
}

TEST_F(Setup, StepsThatStopTheRunBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::string mqtt;  // of the stored record; "-" for no record at all
    std::string type;
    std::optional<Scripted> fleet;     // the answer to the fetch; nullopt: the sealed fleet
    std::optional<Scripted> document;  // the answer to the device configuration download
    int codeHostStatus;                // forced on the vendor repository; 0: served
    std::map<std::string, std::string> env;
    std::string last;  // the last line printed; BIN stands for an empty directory
    bool fetched;      // whether the fleet configuration was asked for
  };
  TempDir emptyBin;
  const std::string cfg = home.orvelDir() + "/cfg.yaml";
  // A stored record with an empty MQTT ID skips the device configuration download, so the case
  // that refuses it enrols with "m-1". Only the unenrolled machine stops before the fleet is
  // fetched; a missing git is noticed after the fetch.
  const Case cases[] = {
      {"unenrolled machine",
       "-",
       "OTTO",
       {},
       {},
       0,
       {},
       "error retrieving system - error opening configuration file " + cfg + " - open " + cfg +
           ": No such file or directory\n",
       false},
      {"configuration refused for the token",
       "",
       "OTTO",
       Scripted{.status = 401, .body = "no"},
       {},
       0,
       {},
       "error retrieving configuration - wrong PIN\n",
       true},
      {"configuration refused otherwise",
       "",
       "OTTO",
       Scripted{.status = 500, .body = "down"},
       {},
       0,
       {},
       "error retrieving configuration - something went wrong\n",
       true},
      {"device configuration refused",
       "m-1",
       "OTTO",
       {},
       Scripted{.status = 404, .body = "no device"},
       0,
       {},
       "error downloading device configuration - error downloading device configuration - 404 Not "
       "Found\n",
       true},
      {"no git on the search path",
       "",
       "OTTO",
       {},
       {},
       0,
       {{"PATH", emptyBin.path()}},
       "error validating git - git does not exist\n",
       true},
      {"code host forbids",
       "",
       "OTTO",
       {},
       {},
       403,
       {},
       "error setting up repository - authorization failed\n",
       true},
      {"code host has no such repository",
       "",
       "OTTO",
       {},
       {},
       404,
       {},
       "error setting up repository - repository not found\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record lives here, so one left by an earlier round would enrol the machine that must
    // count as unenrolled.
    std::filesystem::remove_all(home.orvelDir());
    std::filesystem::remove_all(workspace());
    std::filesystem::create_directories(workspace());
    if (c.mqtt != "-") enrolWith(c.mqtt);
    // The service is shared by the cases and its request list grows, so the count below starts at
    // this index.
    const size_t requestsBefore = service.requests().size();
    serveFleet(fleetJson(c.type));
    // This follows serveFleet, which registers a normal answer for the same method and path.
    if (c.fleet) service.on("GET", "/r/setup/", *c.fleet);
    if (c.document) service.on("GET", "/r/export-opc/sys-1", *c.document);
    // A server per round keeps a forced 403 or 404 from reaching the next case, while the
    // repositories stay shared.
    GitServer vendor(repos.root(), GitServerOptions{.password = kAccessToken});
    if (c.codeHostStatus != 0) vendor.forceStatus("/integrations/otto.git", c.codeHostStatus);
    auto env = c.env;
    env["OTTO_REPO_HTTP_URL"] = vendor.url("integrations/otto.git");
    RunResult r = setup({}, env);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind("========== SETUP START ==========\n", 0), 0u) << r.out;
    EXPECT_EQ(lastLine(r.out), c.last) << r.out;
    EXPECT_EQ(r.out.find("SETUP END"), std::string::npos);
    const auto requests = service.requests();
    size_t fetches = 0;
    for (size_t i = requestsBefore; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].method, "POST") << "nothing may be posted";
      // The fleet is fetched from and posted to the same path; the check above rules out posts, so
      // what is counted here is fetches.
      fetches += requests[i].path == "/r/setup/";
    }
    EXPECT_EQ(fetches, c.fetched ? 1u : 0u);
    EXPECT_FALSE(fileExists(workspace() + "/otto")) << "no package may be left";
    EXPECT_FALSE(fileExists(cwd.path() + "/config.yaml"));
  }
}

// A clone made with a good token, then an update (a pull) with a token the code host refuses.
TEST_F(Setup, RefusedPullAsksForAValidToken) {
  enrolWith("");
  serveFleet(fleetJson("OTTO"));
  const std::map<std::string, std::string> vendor = {
      {"OTTO_REPO_HTTP_URL", git->url("integrations/otto.git")}};
  RunResult cloned = setup({}, vendor);
  ASSERT_EQ(cloned.status, 0) << cloned.out;
  const std::string head = runGit({"rev-parse", "HEAD"}, workspace() + "/otto");
  // Without a newer commit the pull would have nothing to bring, and the unchanged HEAD below
  // would prove little.
  repos.commit("integrations/otto.git", {.message = "Newer\n", .content = "newer\n"});

  auto wrong = vendor;
  wrong["ACCESS_TOKEN"] = "not-the-token";
  RunResult refused = setup({}, wrong);
  EXPECT_EQ(refused.status, 255);
  // This line shows that the run found the clone and failed in the update, not in a fresh clone.
  EXPECT_NE(refused.out.find("Repository seems to exist. Trying to update\n"), std::string::npos)
      << refused.out;
  EXPECT_EQ(lastLine(refused.out), "Invalid ACCESS_TOKEN. Contact Orvel FMS support for help.\n")
      << refused.out;
  EXPECT_EQ(runGit({"rev-parse", "HEAD"}, workspace() + "/otto"), head);
  EXPECT_EQ(readText(workspace() + "/otto/README.md"), "agent\n");
}

}  // namespace
}  // namespace orvel::testing
