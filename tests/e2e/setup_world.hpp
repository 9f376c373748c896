#pragma once
// What the end-to-end tests of setup's repository step share: an enrolled home whose service
// hands out a sealed fleet of one integration type, a workspace, and the options for a run of
// `orvel setup` there (through a pipe or on a terminal).

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "models/envelope.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"

namespace orvel::testing {

inline constexpr const char* kSetupAccessToken = "ACCESS-TOKEN-SECRET";

class SetupWorld {
 public:
  explicit SetupWorld(const std::string& integrationType) {
    enrol(home, service.url(), {.token = "SETUP-TOKEN-SECRET"});
    const std::string fleet =
        R"({"uuid":"fleet-1","fleet":"fleet-a","vehicles":[{"uuid":"r1","token":"VT",)"
        R"("prefix":"","serial_number":"SN1","topics":{}}],"mqtt_id":"m-1",)"
        R"("influx_details":{"token":"IT","host":"http://127.0.0.1:8086"},"variables":{},)"
        R"("integration_type":")" +
        integrationType + "\"}";
    auto key = models::parsePublicKeyPem(testKeys().publicPem);
    service.on("GET", "/r/setup/", Scripted{.body = *models::encryptEnvelope(*key, fleet)});
    service.on("POST", "/r/setup/", Scripted{.status = 200, .body = "ok"});
    std::filesystem::create_directories(workspace());
    std::filesystem::create_directories(cwd());
  }

  std::string workspace() const { return work.path() + "/ws"; }
  std::string cwd() const { return work.path() + "/cwd"; }

  // The user's global Git configuration (insteadOf rules for the code host, for example).
  void gitConfig(const std::string& text) const { writeText(home.home() + "/.gitconfig", text); }

  // Rewrites every address on the code host to base (which ends with "/").
  void mirrorCodeHost(const std::string& base) const {
    gitConfig("[url \"" + base +
              "\"]\n\tinsteadOf = https://" ORVEL_CODE_HOST "/" ORVEL_REPO_ORG "/\n");
  }

  RunOptions options(std::vector<std::string> extra = {},
                     std::map<std::string, std::string> env = {}) const {
    RunOptions o;
    o.args = {"setup"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    // Nothing of the test's own environment: runProgram starts the tool from an empty one.
    o.env = home.env();
    o.env["ACCESS_TOKEN"] = kSetupAccessToken;
    o.env["PACKAGE_PATH"] = workspace();
    o.env["ROS_VERSION"] = "1";
    // Under the sanitizer, the report of libgit2's suppressed leaks would land on standard error,
    // which some of these tests expect empty.
    o.env["LSAN_OPTIONS"] = "print_suppressions=0";
    for (auto& [name, value] : env) o.env[name] = value;
    o.cwd = cwd();
    o.timeoutSeconds = 60;
    return o;
  }

  FakeHome home;
  FakeService service;
  TempDir work;
};

}  // namespace orvel::testing
