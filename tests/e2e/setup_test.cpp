// setup end to end: the fake service hands out a sealed fleet configuration, a real Git server
// serves the agent repositories, and the tool runs in a fake home with a throwaway workspace.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "models/envelope.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/git_server.hpp"
#include "support/process.hpp"
#include "support/samples.hpp"
#include "support/ssh_server.hpp"

namespace orvel::testing {
namespace {

const char* kInfluxToken = "INFLUX-TOKEN-SECRET";

std::string fleetJson(const std::string& type, int vehicles = 1) {
  std::string list;
  for (int i = 1; i <= vehicles; ++i) {
    if (i > 1) list += ',';
    list += R"({"uuid":"r)" + std::to_string(i) + R"(","token":")" + kVehicleToken +
            R"(","prefix":"","serial_number":"SN)" + std::to_string(i) +
            R"(","topics":{"pose":{"topic":"/pose","messageType":"geometry_msgs/Pose"}}})";
  }
  return R"({"uuid":"fleet-1","fleet":"fleet-a","vehicles":[)" + list +
         R"(],"mqtt_id":"m-1","influx_details":{"token":")" + kInfluxToken +
         R"(","host":"http://127.0.0.1:8086"},"variables":{"site":"plant"},"integration_type":")" +
         type + "\"}";
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The public agents are served without credentials, the vendor integrations with them.
    publicGit = std::make_unique<GitServer>(repos.root(), GitServerOptions{.requireAuth = false});
    git = std::make_unique<GitServer>(repos.root(), GitServerOptions{.password = kAccessToken});
    for (const char* name : {"public/ros/orvel-agent-ros1.git", "public/ros2/orvel-agent-ros2.git",
                             "integrations/otto.git", "integrations/mir.git"}) {
      repos.create(name);
    }
    // These agents bring the package folders their configuration directory lives in.
    repos.create("integrations/roboligent.git", {.file = "orvel_agent/package.xml"});
    repos.create("integrations/noovelia.git",
                 {.file = "orvel-agent-devel/orvel-agent-devel/package.xml"});
    // Addresses on the code host are served by the local Git server, as a plant mirror would.
    const std::string codeHost = "https://" ORVEL_CODE_HOST "/" ORVEL_REPO_ORG "/";
    writeText(home.home() + "/.gitconfig",
              "[url \"" + publicGit->url("public/") + "\"]\n\tinsteadOf = " + codeHost +
                  "public/\n[url \"" + git->url("integrations/") +
                  "\"]\n\tinsteadOf = " + codeHost + "integrations/\n");
    std::filesystem::create_directories(workspace());
  }

  void enrolWith(const std::string& mqttId) {
    enrol(home, service.url(), {.mqttId = mqttId, .token = kSetupToken});
  }

  void serveFleet(const std::string& json, int postStatus = 200) {
    auto key = models::parsePublicKeyPem(testKeys().publicPem);
    service.on("GET", "/r/setup/", Scripted{.body = *models::encryptEnvelope(*key, json)});
    service.on("GET", "/r/export-opc/sys-1", Scripted{.body = "device: sys-1\n"});
    service.on("POST", "/r/setup/", Scripted{.status = postStatus, .body = "refused"});
  }

  RunResult setup(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {},
                  std::string input = {}) {
    std::vector<std::string> args{"setup"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> all{
        {"ACCESS_TOKEN", kAccessToken}, {"PACKAGE_PATH", workspace()}, {"ROS_VERSION", "1"}};
    for (auto& [k, v] : env) all[k] = v;
    RunOptions options;
    options.args = args;
    options.env = all;
    options.input = input;
    options.cwd = cwd.path();
    RunResult r = runOrvel(home, options);
    for (const char* secret : {kAccessToken, kSetupToken, kVehicleToken, kInfluxToken, kPassword}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " printed:\n" << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " printed:\n" << r.err;
    }
    return r;
  }

  int posts() {
    int n = 0;
    for (const auto& r : service.requests()) n += r.method == "POST" && r.path == "/r/setup/";
    return n;
  }
  bool downloaded() { return fileExists(home.orvelDir() + "/device_configuration.yaml"); }
  std::string workspace() const { return work.path() + "/ws"; }

  FakeHome home;
  FakeService service;
  RepoStore repos;
  std::unique_ptr<GitServer> publicGit;
  std::unique_ptr<GitServer> git;
  TempDir work;
  TempDir cwd;
};

TEST_F(Setup, SimulationWritesOnlyTheHomeConfiguration) {
  enrolWith("m-1");
  serveFleet(fleetJson("OTTO"));
  RunResult r = setup({"-sim"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(downloaded());
  EXPECT_EQ(readText(home.orvelDir() + "/device_configuration.yaml"), "device: sys-1\n");
  EXPECT_TRUE(fileExists(home.orvelDir() + "/config.yaml"));
  EXPECT_EQ(posts(), 0);
  EXPECT_TRUE(git->requests().empty());
  EXPECT_TRUE(publicGit->requests().empty());
  EXPECT_EQ(r.out.find("========== ENVIRONMENT"), std::string::npos);
  const std::string last = "========== SETUP END ==========\n";
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
  // The file keeps the real tokens; only the console hides them.
  EXPECT_NE(readText(home.orvelDir() + "/config.yaml").find(kVehicleToken), std::string::npos);
}

TEST_F(Setup, PrintsTheFlowInOrder) {
  enrolWith("");
  serveFleet(fleetJson("ROS"));
  RunResult r = setup();
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string pkg = workspace() + "/orvel-agent";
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
    auto opened = models::decryptEnvelope(testKeys().privatePem, req.body);
    ASSERT_TRUE(opened.ok());
    EXPECT_NE(opened->find(kVehicleToken), std::string::npos);
    EXPECT_EQ(req.header("X-Orvel-Setup-Token"), kSetupToken);
  }

  // A second run finds the clone and has nothing to fetch.
  RunResult again = setup();
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(
      again.out.find("Repository seems to exist. Trying to update\nRepo is already up-to-date\n"),
      std::string::npos)
      << again.out;
  repos.commit("public/ros/orvel-agent-ros1.git", {.authorName = "Bo Tester",
                                                   .authorEmail = "bo@example.com",
                                                   .date = "2024-07-01T09:30:00-0700",
                                                   .message = "Faster docking\n\nDetails.\n",
                                                   .file = "dock.txt",
                                                   .content = "fast\n"});
  RunResult updated = setup();
  ASSERT_EQ(updated.status, 0) << updated.out;
  EXPECT_NE(updated.out.find("Repo updated at " + pkg + "\n"), std::string::npos) << updated.out;
  EXPECT_NE(updated.out.find(
                "Author: Bo Tester <bo@example.com>\nDate:   Mon Jul 01 09:30:00 2024 -0700\n"),
            std::string::npos)
      << updated.out;
  EXPECT_TRUE(fileExists(pkg + "/dock.txt"));
}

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
    std::filesystem::remove_all(home.orvelDir());
    enrolWith(c.mqtt);
    const int postsBefore = posts();
    serveFleet(fleetJson(c.type, 2));
    auto env = c.env;
    env["OTTO_REPO_HTTP_URL"] = git->url("integrations/otto.git");
    RunResult r = setup(c.args, env);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(downloaded(), c.download);
    EXPECT_EQ(posts() - postsBefore, c.posts);
    if (c.configFile.rfind("./", 0) == 0) {
      EXPECT_TRUE(fileExists(cwd.path() + "/" + c.configFile.substr(2))) << r.out;
    } else if (!c.configFile.empty()) {
      EXPECT_TRUE(fileExists(workspace() + "/" + c.configFile)) << r.out;
    }
    if (c.type == "VDA5050") {
      EXPECT_TRUE(isDir(workspace() + "/orvel-agent/cfg"));
      EXPECT_NE(r.out.find("VDA5050 integration detected → no configuration required\n"),
                std::string::npos);
    }
    EXPECT_EQ(r.out.find("INTEGRATION_TYPE env var set to:") == std::string::npos, c.type.empty());
  }
}

TEST_F(Setup, SplitWritesOneFilePerVehicleAndPostsTheWholeFleet) {
  enrolWith("");
  serveFleet(fleetJson("ROS", 2));
  RunResult r = setup({"-split"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(downloaded());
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
  RunResult r = setup(
      {}, {{"CONFIG_PATH", "cfg"}},
      "10.0.0.21\nadmin\n" + std::string(kPassword) + "\n10.0.0.22\nops\n" + kPassword + "\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(isDir(workspace() + "/mir/cfg"));
  const std::string written = readText(home.orvelDir() + "/config.yaml");
  for (const char* value : {"10.0.0.21", "10.0.0.22", "admin", "ops", kPassword}) {
    EXPECT_NE(written.find(value), std::string::npos) << value;
  }
  EXPECT_EQ(posts(), 0);
  struct stat st {};
  ASSERT_EQ(::stat((home.orvelDir() + "/config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With -json and no console, the MIR questions and ACCESS_TOKEN are answered from one JSON object
// on standard input; a missing answer stops the run before anything is written.
TEST_F(Setup, JsonAnswersOnStandardInputTakeThePlaceOfTheQuestions) {
  enrolWith("");
  serveFleet(fleetJson("MIR", 2));
  const std::string pass = kPassword;
  const std::string token = R"("access_token":")" + std::string(kAccessToken) + "\"";
  const std::string r1 =
      R"("r1":{"address":"10.0.0.21","user":"admin","password":")" + pass + "\"}";
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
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
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    RunResult r = setup({"-json"}, {{"ACCESS_TOKEN", ""}, {"CONFIG_PATH", "cfg"}}, c.input);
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
  EXPECT_EQ(r.err.find("Inputed Username:  "), std::string::npos) << r.err;
}

TEST_F(Setup, Failures) {
  enrolWith("");
  struct Case {
    std::string name;
    std::string type;
    int postStatus;
    std::map<std::string, std::string> env;
    std::string out;  // the last line printed, as a prefix
  };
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
    std::filesystem::remove_all(workspace());
    std::filesystem::create_directories(workspace());
    serveFleet(fleetJson(c.type), c.postStatus);
    auto env = c.env;
    env["OTTO_REPO_HTTP_URL"] = git->url("integrations/otto.git");
    RunResult r = setup({}, env);
    EXPECT_EQ(r.status, 255);
    const size_t lastLine = r.out.rfind('\n', r.out.size() - 2);
    const std::string last = r.out.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
    EXPECT_EQ(last.substr(0, c.out.size()), c.out) << r.out;
    EXPECT_EQ(r.out.find("SETUP END"), std::string::npos);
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
    std::filesystem::remove_all(home.orvelDir());
    std::filesystem::remove_all(workspace());
    std::filesystem::create_directories(workspace());
    if (c.mqtt != "-") enrolWith(c.mqtt);
    const size_t requestsBefore = service.requests().size();
    serveFleet(fleetJson(c.type));
    if (c.fleet) service.on("GET", "/r/setup/", *c.fleet);
    if (c.document) service.on("GET", "/r/export-opc/sys-1", *c.document);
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
  repos.commit("integrations/otto.git", {.message = "Newer\n", .content = "newer\n"});

  auto wrong = vendor;
  wrong["ACCESS_TOKEN"] = "not-the-token";
  RunResult refused = setup({}, wrong);
  EXPECT_EQ(refused.status, 255);
  EXPECT_NE(refused.out.find("Repository seems to exist. Trying to update\n"), std::string::npos)
      << refused.out;
  EXPECT_EQ(lastLine(refused.out), "Invalid ACCESS_TOKEN. Contact Orvel FMS support for help.\n")
      << refused.out;
  EXPECT_EQ(runGit({"rev-parse", "HEAD"}, workspace() + "/otto"), head);
  EXPECT_EQ(readText(workspace() + "/otto/README.md"), "agent\n");
}

TEST_F(Setup, WewoAndYouibotTakeTheMirBranch) {
  struct Case {
    std::string type;
    std::string package;
  };
  const Case cases[] = {{"Wewo", "wewo"}, {"Youibot", "youibot"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    repos.create("integrations/" + c.package + ".git", {.content = c.package + " agent\n"});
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
    EXPECT_EQ(posts(), postsBefore);
  }
}

TEST_F(Setup, SkipTlsAndLogFromTheCommandLine) {
  FakeService tls(/*https=*/true);
  enrol(home, tls.url(), {.token = kSetupToken});
  auto key = models::parsePublicKeyPem(testKeys().publicPem);
  tls.on("GET", "/r/setup/", Scripted{.body = *models::encryptEnvelope(*key, fleetJson("ROS"))});
  tls.on("POST", "/r/setup/", Scripted{.status = 400, .body = "fleet unknown here"});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // in this order; the last one is the last line printed
    int posts;
  };
  const Case cases[] = {
      {{}, {"error retrieving configuration - Get \"" + tls.url() + "/r/setup/\": "}, 0},
      {{"-skip_tls"},
       {"skipping TLS\n========== CONFIG FROM BACKEND", "========== CONFIG WRITTEN",
        "skipping TLS\nerror sending configuration to Orvel FMS - got a 400 Bad Request "
        "response\n"},
       1},
      {{"-skip_tls", "-log"},
       {"skipping TLS\n========== CONFIG FROM BACKEND", "========== CONFIG WRITTEN",
        "skipping TLS\nfleet unknown here\nerror sending configuration to Orvel FMS - got a 400 "
        "Bad Request response\n"},
       1},
  };
  int postsSoFar = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = setup(c.args);
    EXPECT_EQ(r.status, 255);
    size_t at = 0;
    for (const auto& line : c.lines) {
      const size_t found = r.out.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.out;
      at = found + line.size();
    }
    if (c.lines.back().back() == '\n') {
      EXPECT_EQ(at, r.out.size()) << r.out;
    } else {
      EXPECT_EQ(r.out.find('\n', at), r.out.size() - 1) << r.out;
    }
    int posted = 0;
    for (const auto& req : tls.requests()) posted += req.method == "POST";
    EXPECT_EQ(posted - postsSoFar, c.posts);
    postsSoFar = posted;
  }
}

// With SSH_KNOWN_HOSTS unset, host keys are checked against ~/.ssh/known_hosts of the user
// database's home (and the system file, which names no test server).
TEST_F(Setup, OverSshTheHomeKnownHostsFileDecides) {
  SshServer ssh;
  repos.create("integrations/keenon.git", {.content = "keenon agent\n"});
  struct Case {
    std::string name;
    std::optional<std::string> knownHosts;  // ~/.ssh/known_hosts; nullopt: none
    std::string last;                       // the last line printed; a prefix when it ends in " "
  };
  const std::string host = "[127.0.0.1]:" + std::to_string(ssh.port());
  const Case cases[] = {
      {"entry for the server", ssh.knownHostsLine() + "\n", "========== SETUP END ==========\n"},
      {"no file", std::nullopt,
       "error setting up repository - host key verification failed: " + host +
           " is not a known host\n"},
      {"another key for the server", ssh.otherKnownHostsLine() + "\n",
       "error setting up repository - host key verification failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(workspace());
    std::filesystem::create_directories(workspace());
    std::filesystem::remove_all(home.home() + "/.ssh");
    if (c.knownHosts) {
      std::filesystem::create_directories(home.home() + "/.ssh");
      writeText(home.home() + "/.ssh/known_hosts", *c.knownHosts);
    }
    enrolWith("");
    serveFleet(fleetJson("KEENON"));
    RunResult r = setup({"-http=false"},
                        {{"KEENON_REPO_GIT_URL", ssh.url(repos.path("integrations/keenon.git"))},
                         {"SSH_AUTH_SOCK", ssh.agentSocket()}});
    const std::string last = lastLine(r.out);
    if (c.last.back() == '\n') {
      EXPECT_EQ(last, c.last) << r.out << ssh.log();
    } else {
      EXPECT_EQ(last.rfind(c.last, 0), 0u) << r.out;
    }
    EXPECT_EQ(r.status, c.knownHosts == ssh.knownHostsLine() + "\n" ? 0 : 255);
    EXPECT_EQ(fileExists(workspace() + "/keenon/README.md"), r.status == 0);
  }
}

}  // namespace
}  // namespace orvel::testing
