// setup end to end: the fake service hands out a sealed fleet configuration, a real Git server
// serves the agent repositories, and the tool runs in a fake home with a throwaway workspace.
// Here: the flow of a run that succeeds, for each integration family. The fixture is in
// setup_fixture.hpp.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "models/envelope.hpp"
#include "setup_fixture.hpp"

namespace orvel::testing {
namespace {

// The tests enrol a fake home, serve a sealed fleet, run setup() and then compare the console, the
// written files and the requests the servers received. The fleet's integration type steers the
// run: it decides which package is cloned, whether the configuration lands in the package, the
// current directory or the home store, and whether it is posted back. Enrolment and serveFleet
// have to come before setup(). Where a test loops over cases, the service keeps its requests from
// one to the next, so posts are compared as differences.
TEST_F(Setup, SimulationWritesOnlyTheHomeConfiguration) {
  // The MQTT ID matters: with an empty one the device configuration would not be downloaded.
  enrolWith("m-1");
  serveFleet(fleetJson("OTTO"));
  RunResult r = setup({"-sim"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(downloaded());
  EXPECT_EQ(readText(home.orvelDir() + "/device_configuration.yaml"), "device: sys-1\n");
  EXPECT_TRUE(fileExists(home.orvelDir() + "/config.yaml"));
  EXPECT_EQ(posts(), 0);
  // A simulation stops short of the package step, so neither Git server may see a request, not
  // even a refused one.
  EXPECT_TRUE(git->requests().empty());
  EXPECT_TRUE(publicGit->requests().empty());
  EXPECT_EQ(r.out.find("========== ENVIRONMENT"), std::string::npos);
  const std::string last = "========== SETUP END ==========\n";
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
  // The file keeps the real tokens; only the console hides them.
  EXPECT_NE(readText(home.orvelDir() + "/config.yaml").find(kVehicleToken), std::string::npos);
}

// Three runs share one workspace: the first clones the package, the second finds it up to date and
// the third pulls a new commit. Their order matters, since the later runs depend on the clone.
TEST_F(Setup, PrintsTheFlowInOrder) {
  enrolWith("");
  serveFleet(fleetJson("ROS"));
  RunResult r = setup();
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string pkg = workspace() + "/orvel-agent";
  // The expected text stops at "Full conf: ", so the way the fleet itself is printed is not fixed
  // here. The empty MQTT ID from the enrolment shows up as a pair of quotes.
  const std::string expectedStart =
      "========== SETUP START ==========\n"
      "Loaded system configuration\n"
      "System Site: " +
      service.url() +
      "\n"
      "System Token present: true\n"
      "System MQTT ID: \"\"\n"
      "========== CONFIG FROM BACKEND ==========\n"
      "IntegrationType: \"ROS\"\n"
      "Full conf: ";
  EXPECT_EQ(r.out.substr(0, expectedStart.size()), expectedStart);
  size_t pos = 0;
  // The braced list has no declared type, so its elements must agree on one; the plain literals
  // are wrapped in std::string for that reason.
  for (const std::string& line :
       {std::string(41, '=') + "\n", std::string("Username: robot\n"),
        "Home Dir: " + home.home() + "\n", std::string("========== ENVIRONMENT ==========\n"),
        std::string("ROS Version: \"1\"\n"), "WorkDir: \"" + workspace() + "\"\n",
        std::string("INTEGRATION_TYPE env var set to: ROS\n"),
        std::string("========== PACKAGE SELECTION ==========\n"),
        std::string("Integration Type: ROS\n"), "Package path: " + pkg + "\n",
        "Repositary cloned to " + pkg + "\n",
        std::string("========== CONFIG PATH RESOLUTION ==========\n"),
        std::string("Custom CONFIG_PATH: \n"), "Resolved configPath: " + pkg + "/config\n",
        std::string("Config path does not exist, creating directory\n"),
        std::string("========== CONFIG WRITTEN ==========\n"),
        std::string("IntegrationType written: \"ROS\"\n"),
        std::string("========== SETUP END ==========\n")}) {
    // Searching from the end of the previous match enforces the order but allows other lines in
    // between. A line that appears only before pos counts as missing.
    size_t found = r.out.find(line, pos);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.out;
    pos = found + line.size();
  }
  EXPECT_TRUE(fileExists(pkg + "/config/config.yaml"));
  EXPECT_TRUE(fileExists(pkg + "/README.md"));
  EXPECT_EQ(posts(), 1);
  // The posted configuration is the fleet as fetched, sealed for the service.
  for (const auto& req : service.requests()) {
    if (req.method != "POST") continue;
    // serveFleet seals the fleet with the public half of this same key pair, so the private half
    // can open what the tool sends back.
    auto opened = models::decryptEnvelope(testKeys().privatePem, req.body);
    ASSERT_TRUE(opened.ok());
    EXPECT_NE(opened->find(kVehicleToken), std::string::npos);
    EXPECT_EQ(req.header("X-Orvel-Setup-Token"), kSetupToken);
  }

  // A second run finds the clone and has nothing to fetch.
  RunResult again = setup();
  ASSERT_EQ(again.status, 0) << again.out;
  // Both lines are searched as one string, so nothing may be printed between them.
  EXPECT_NE(
      again.out.find("Repository seems to exist. Trying to update\nRepo is already up-to-date\n"),
      std::string::npos)
      << again.out;
  // The author, time and offset are fixed so that the commit summary printed after the update can
  // be compared literally.
  repos.commit("public/ros/orvel-agent-ros1.git", {.authorName = "Bo Tester",
                                                   .authorEmail = "bo@example.com",
                                                   .date = "2024-07-01T09:30:00-0700",
                                                   .message = "Faster docking\n\nDetails.\n",
                                                   .file = "dock.txt",
                                                   .content = "fast\n"});
  RunResult updated = setup();
  ASSERT_EQ(updated.status, 0) << updated.out;
  EXPECT_NE(updated.out.find("Repo updated at " + pkg + "\n"), std::string::npos) << updated.out;
  // The commit's own offset is kept: 09:30:00 at -0700 is printed with the same hour, not
  // converted to the local zone.
  EXPECT_NE(updated.out.find(
                "Author: Bo Tester <bo@example.com>\nDate:   Mon Jul 01 09:30:00 2024 -0700\n"),
            std::string::npos)
      << updated.out;
  // The file exists only in the new commit, so finding it shows that the working tree moved and
  // not just the history.
  EXPECT_TRUE(fileExists(pkg + "/dock.txt"));
}

// One run and its expected traces. An empty configFile means that no file is looked for, and posts
// counts what this run adds, not the total at the service.
struct FlowCase {
  std::string name;
  std::string type;
  std::string mqtt;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  bool download;
  std::string configFile;  // relative to the workspace ("~/" for the home store, "./" for cwd)
  int posts;
};

TEST_F(Setup, ChoosesPackageAndConfigurationDirectories) {
  // The type is compared with its case: "ros" with an MQTT ID downloads the device configuration
  // and writes to the current directory, while "ROS" with the same ID skips the download and
  // writes into its package. An absolute CONFIG_PATH is still placed below the package, so "/etc"
  // becomes otto/etc.
  const FlowCase cases[] = {
      {"ros lower case downloads", "ros", "m-1", {}, {}, true, "./config.yaml", 1},
      {"ROS never downloads", "ROS", "m-1", {}, {}, false, "orvel-agent/config/config.yaml", 1},
      {"empty type writes into cwd", "", "", {}, {}, false, "./config.yaml", 1},
      {"ROBOLIGENT on ROS 2",
       "ROBOLIGENT",
       "",
       {{"ROS_VERSION", "2"}},
       {},
       false,
       "roboligent/orvel_agent/config/config.yaml",
       1},
      {"NOOVELIA",
       "NOOVELIA",
       "",
       {},
       {},
       false,
       "noovelia/orvel-agent-devel/orvel-agent-devel/config/config.yaml",
       1},
      {"CONFIG_PATH below the package",
       "OTTO",
       "",
       {{"CONFIG_PATH", "/etc"}},
       {},
       false,
       "otto/etc/config.yaml",
       1},
      {"VDA5050 creates the directory and ends",
       "VDA5050",
       "",
       {{"CONFIG_PATH", "cfg"}},
       {},
       false,
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(workspace());
    std::filesystem::create_directories(workspace());
    // This also removes a device configuration downloaded earlier. Without it the first case's
    // file would make downloaded() true for the second, which expects false. The record goes too,
    // so the enrolment must follow.
    std::filesystem::remove_all(home.orvelDir());
    enrolWith(c.mqtt);
    const int postsBefore = posts();
    serveFleet(fleetJson(c.type, 2));
    auto env = c.env;
    env["OTTO_REPO_HTTP_URL"] = git->url("integrations/otto.git");
    RunResult r = setup(c.args, env);
    // A failed ASSERT leaves the whole test, so the cases after it do not run.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(downloaded(), c.download);
    EXPECT_EQ(posts() - postsBefore, c.posts);
    // The "./" prefix selects the current directory and is cut off: "./config.yaml" is looked up
    // as config.yaml below cwd. Other non-empty paths are taken below the workspace.
    if (c.configFile.rfind("./", 0) == 0) {
      EXPECT_TRUE(fileExists(cwd.path() + "/" + c.configFile.substr(2))) << r.out;
    } else if (!c.configFile.empty()) {
      EXPECT_TRUE(fileExists(workspace() + "/" + c.configFile)) << r.out;
    }
    // This type uses the orvel-agent package and still gets its CONFIG_PATH directory, although no
    // configuration is posted.
    if (c.type == "VDA5050") {
      EXPECT_TRUE(isDir(workspace() + "/orvel-agent/cfg"));
      EXPECT_NE(r.out.find("VDA5050 integration detected → no configuration required\n"),
                std::string::npos);
    }
    // The left comparison is evaluated first, so this reads as "the line is absent exactly when
    // the type is empty".
    EXPECT_EQ(r.out.find("INTEGRATION_TYPE env var set to:") == std::string::npos, c.type.empty());
  }
}

TEST_F(Setup, SplitWritesOneFilePerVehicleAndPostsTheWholeFleet) {
  enrolWith("");
  serveFleet(fleetJson("ROS", 2));
  RunResult r = setup({"-split"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(downloaded());
  // Splitting affects the files alone: two vehicles still make one post, not two.
  EXPECT_EQ(posts(), 1);
  const std::string dir = workspace() + "/orvel-agent/config/";
  EXPECT_FALSE(fileExists(dir + "config.yaml"));
  for (const std::string id : {"1", "2"}) {
    SCOPED_TRACE("vehicle r" + id);
    const std::string file = dir + "config-r" + id + ".yaml";
    // The fleet with this one vehicle; influx details, variables and type stay with the fleet.
    EXPECT_EQ(yamlAsJson(file),
              R"({"fleet": "fleet-a", "influx_details": {"host": null, "token": null}, )"
              R"("integration_type": "", "mqtt_id": "m-1", "uuid": "fleet-1", "variables": {}, )"
              R"("vehicles": [{"prefix": "", "serial_number": "SN)" +
                  id + R"(", "token": ")" + kVehicleToken +
                  R"(", "topics": {"pose": {"messageType": "geometry_msgs/Pose", "topic": )"
                  R"("/pose"}}, "uuid": "r)" +
                  id + R"("}]})" + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits along with the permissions, so the file
    // must be readable and writable by its owner and nothing more. It holds a vehicle token.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // The post carries the whole fleet, both vehicles.
  for (const auto& req : service.requests()) {
    if (req.method != "POST") continue;
    auto opened = models::decryptEnvelope(testKeys().privatePem, req.body);
    ASSERT_TRUE(opened.ok());
    EXPECT_NE(opened->find(R"("uuid":"r1")"), std::string::npos) << *opened;
    EXPECT_NE(opened->find(R"("uuid":"r2")"), std::string::npos) << *opened;
  }
}

TEST_F(Setup, MirFamilyAsksForCredentialsAndWritesTheHomeStore) {
  enrolWith("");
  serveFleet(fleetJson("MIR", 2));
  // The answers are consumed line by line in the order address, user name, password, first for r1
  // and then for r2. A missing line would shift the ones after it into the wrong question.
  RunResult r = setup(
      {}, {{"CONFIG_PATH", "cfg"}},
      "10.0.0.21\nadmin\n" + std::string(kPassword) + "\n10.0.0.22\nops\n" + kPassword + "\n");
  ASSERT_EQ(r.status, 0) << r.out;
  // CONFIG_PATH still creates a directory in the package, although the configuration itself goes
  // to the home store.
  EXPECT_TRUE(isDir(workspace() + "/mir/cfg"));
  const std::string written = readText(home.orvelDir() + "/config.yaml");
  for (const char* value : {"10.0.0.21", "10.0.0.22", "admin", "ops", kPassword}) {
    EXPECT_NE(written.find(value), std::string::npos) << value;
  }
  EXPECT_EQ(posts(), 0);
  struct stat st {};
  ASSERT_EQ(::stat((home.orvelDir() + "/config.yaml").c_str(), &st), 0);
  // The file holds the robots' passwords in readable form, as the searches above show, so group
  // and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With -json and no console, the MIR questions and ACCESS_TOKEN are answered from one JSON object
// on standard input; a missing answer stops the run before anything is written.
TEST_F(Setup, JsonAnswersOnStandardInputTakeThePlaceOfTheQuestions) {
  enrolWith("");
  serveFleet(fleetJson("MIR", 2));
  const std::string pass = kPassword;
  const std::string token = R"("access_token":")" + std::string(kAccessToken) + "\"";
  // This is a member of the "vehicles" object without outer braces, so the cases can join it with
  // a second vehicle or leave it alone.
  const std::string r1 =
      R"("r1":{"address":"10.0.0.21","user":"admin","password":")" + pass + "\"}";
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  // The error names the first unanswered question in the order address, user, password, so an r2
  // left out entirely is reported by its address. Empty input counts as no answers and fails at
  // r1's address. The numeric password is reported even though r1 has no address either, so types
  // are checked before missing answers.
  const Case failures[] = {
      {"no password for r2",
       "{" + token + R"(,"vehicles":{)" + r1 + R"(,"r2":{"address":"10.0.0.22","user":"ops"}}})",
       "no answer for vehicle r2: password"},
      {"no address for r1", "{" + token + R"(,"vehicles":{"r1":{"user":"a","password":"p"}}})",
       "no answer for vehicle r1: address"},
      {"r2 not answered", "{" + token + R"(,"vehicles":{)" + r1 + "}}",
       "no answer for vehicle r2: address"},
      {"nothing on standard input", "", "no answer for vehicle r1: address"},
      {"a password that is not a text", "{" + token + R"(,"vehicles":{"r1":{"password":7}}})",
       "error reading the answers on standard input - the answer password for vehicle r1 is not "
       "a text"},
  };
  // The cases share the enrolment and the workspace without a wipe. That works because a failed
  // run must leave no files, which the checks at the end of the loop confirm.
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    // The empty ACCESS_TOKEN replaces the valid one that setup() passes by default, so the token
    // has to come from the answers.
    RunResult r = setup({"-json"}, {{"ACCESS_TOKEN", ""}, {"CONFIG_PATH", "cfg"}}, c.input);
    // Standard output must be this one JSON object and nothing else; the same error is repeated as
    // the last line of standard error for a person to read.
    EXPECT_EQ(r.status, 255);
    // The answers are read once the fleet asks for them, so its type is known.
    EXPECT_EQ(r.out,
              R"({"schema_version":1,"command":"setup","ok":false,"changed":false,"error":")" +
                  c.error + R"(","integration_type":"MIR","steps":[]})" + "\n");
    EXPECT_EQ(lastLine(r.err), c.error + "\n");
    EXPECT_FALSE(fileExists(home.orvelDir() + "/config.yaml"));
    EXPECT_FALSE(downloaded());
    EXPECT_FALSE(isDir(workspace() + "/mir"));
  }

  // A document cut short is refused without quoting it (setup() checks that no secret shows).
  RunResult cut = setup({"-json"}, {{"ACCESS_TOKEN", ""}}, "{" + token + R"(,"vehicles":{"r1":)");
  EXPECT_EQ(cut.status, 255);
  // Searching at position 0 alone makes this a test of the beginning; the parser's detail after
  // the dash is left open.
  EXPECT_EQ(lastLine(cut.err).rfind("error reading the answers on standard input - ", 0), 0u)
      << cut.err;
  EXPECT_FALSE(fileExists(home.orvelDir() + "/config.yaml"));

  // The access token comes from the answers too: the Git server takes no other.
  RunResult r =
      setup({"-json"}, {{"ACCESS_TOKEN", ""}, {"CONFIG_PATH", "cfg"}},
            "{" + token + R"(,"vehicles":{)" + r1 + R"(,"r2":{"user":"ops","password":")" + pass +
                R"(","address":"10.0.0.22"}}})");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("changed":true)"), std::string::npos) << r.out;
  EXPECT_TRUE(isDir(workspace() + "/mir/cfg"));
  const std::string written = readText(home.orvelDir() + "/config.yaml");
  for (const char* value : {"10.0.0.21", "10.0.0.22", "admin", "ops", kPassword}) {
    EXPECT_NE(written.find(value), std::string::npos) << value;
  }
  // The same questions are shown, on standard error.
  EXPECT_NE(r.err.find("Enter the Password for vehicle with Prefix (Ip) 10.0.0.22: \n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Inputed Username: \n"), std::string::npos) << r.err;
  // A value would follow the label after two spaces, so this pattern would reveal a printed user
  // name, while the check before it wants the bare label.
  EXPECT_EQ(r.err.find("Inputed Username:  "), std::string::npos) << r.err;
}

// Both types ask the same three questions as MIR and write to the home store. Their mixed-case
// names lead to lower-case packages: "Wewo" is cloned into wewo.
TEST_F(Setup, WewoAndYouibotTakeTheMirBranch) {
  struct Case {
    std::string type;
    std::string package;
  };
  const Case cases[] = {{"Wewo", "wewo"}, {"Youibot", "youibot"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The fixture does not create these repositories. The content carries the package name, so the
    // README check below shows that the right one was cloned.
    repos.create("integrations/" + c.package + ".git", {.content = c.package + " agent\n"});
    // The first round's store must not be there when the second round's is checked. The workspace
    // can stay, because the two packages have different directories.
    std::filesystem::remove_all(home.orvelDir());
    enrolWith("");
    const int postsBefore = posts();
    serveFleet(fleetJson(c.type, 1));
    RunResult r = setup({}, {}, "10.0.0.31\nops\n" + std::string(kPassword) + "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Package path: " + workspace() + "/" + c.package + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("MIR-family integration detected\n"), std::string::npos) << r.out;
    EXPECT_EQ(lastLine(r.out), "========== SETUP END ==========\n");
    EXPECT_EQ(readText(workspace() + "/" + c.package + "/README.md"), c.package + " agent\n");
    // The operator's answers go to the home store, privately; nothing is posted.
    const std::string store = home.orvelDir() + "/config.yaml";
    // The typed address fills the vehicle's prefix, which the fleet served empty, and the serial
    // number it served is absent. Unlike the split files, this one keeps the influx details,
    // variables and type.
    EXPECT_EQ(yamlAsJson(store),
              R"({"fleet": "fleet-a", "influx_details": {"host": "http://127.0.0.1:8086", )"
              R"("token": ")" +
                  std::string(kInfluxToken) + R"("}, "integration_type": ")" + c.type +
                  R"(", "mqtt_id": "m-1", "uuid": "fleet-1", "variables": {"site": "plant"}, )"
                  R"("vehicles": [{"password": ")" +
                  kPassword + R"(", "prefix": "10.0.0.31", "token": ")" + kVehicleToken +
                  R"(", "topics": {"pose": {"messageType": "geometry_msgs/Pose", "topic": )"
                  R"("/pose"}}, "username": "ops", "uuid": "r1"}]})"
                  "\n");
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The count from before the run is the baseline, so the check holds for the second round as
    // well.
    EXPECT_EQ(posts(), postsBefore);
  }
}

}  // namespace
}  // namespace orvel::testing
