#pragma once
// What the end-to-end tests of setup share: a fake service that hands out a sealed fleet
// configuration, real Git servers for the public and vendor agent repositories (reached through
// the code host's addresses), and runs of the tool in a fake home with a throwaway workspace,
// each checked for printed secrets.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/envelope.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/git_server.hpp"
#include "support/process.hpp"
#include "support/samples.hpp"

namespace orvel::testing {

inline constexpr const char* kInfluxToken = "INFLUX-TOKEN-SECRET";

inline std::string fleetJson(const std::string& type, int vehicles = 1) {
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

inline bool isDir(const std::string& path) {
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

}  // namespace orvel::testing
