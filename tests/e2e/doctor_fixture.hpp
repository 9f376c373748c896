#pragma once
// What the end-to-end tests of doctor share: the report read back line by line, and a fake home
// enrolled against the fake service, with a throwaway ROS workspace and agent repositories made by
// the git program. Every run is checked for printed secrets, the table's order and the summary.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/git_server.hpp"
#include "support/process.hpp"
#include "support/samples.hpp"

namespace orvel::testing {

inline constexpr const char* kProxyPassword = "PROXY-PASSWORD-SECRET";

// The order in which the report lists the checks.
inline const std::vector<std::string> kOrder = {
    "record", "keys", "service-dns", "service",    "service-tls", "clock", "enrolment", "fleet",
    "proxy",  "ros",  "integration", "agent-repo", "agent-files", "ssh",   "disk"};

struct Line {
  std::string mark;  // "[ ok ]", "[warn]", "[FAIL]", "[skip]"
  std::string text;  // description and finding
  std::string hint;  // "" when none was printed
};

struct Report {
  std::vector<std::string> ids;  // in the order printed
  std::map<std::string, Line> lines;
  std::string summary;
  const Line& operator[](const std::string& id) const {
    static const Line missing{"(missing)", "", ""};
    auto it = lines.find(id);
    return it == lines.end() ? missing : it->second;
  }
};

inline Report parse(const std::string& out) {
  Report report;
  std::istringstream in(out);
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    if (line.size() > 7 && line[0] == '[' && line[5] == ']') {
      const std::string rest = line.substr(7);
      const std::string id = rest.substr(0, rest.find(' '));
      const size_t text = rest.find_first_not_of(' ', id.size());
      report.ids.push_back(id);
      report.lines[id] = {line.substr(0, 6), text == std::string::npos ? "" : rest.substr(text),
                          ""};
      last = id;
    } else if (line.starts_with("       hint: ") && !last.empty()) {
      report.lines[last].hint = line.substr(13);
    } else if (!line.empty()) {
      report.summary = line;
    }
  }
  return report;
}

// A line from the middle of a PEM text: key material that must never be printed.
inline std::string pemMiddle(const std::string& pem) {
  std::istringstream in(pem);
  std::string line;
  for (int i = 0; i < 5 && std::getline(in, line);) ++i;
  return line;
}

inline std::string fleetOfOne(const std::string& type) {
  return R"({"uuid":"fleet-1","fleet":"fleet-a","vehicles":[{"uuid":"r1","token":")" +
         std::string(kVehicleToken) +
         R"(","prefix":"","serial_number":"SN1"}],"integration_type":")" + type + "\"}";
}

// Counts the findings by mark, as the summary line should.
inline std::string expectedSummary(const Report& report) {
  int ok = 0, warn = 0, failed = 0, skipped = 0;
  for (const auto& [id, line] : report.lines) {
    ok += line.mark == "[ ok ]";
    warn += line.mark == "[warn]";
    failed += line.mark == "[FAIL]";
    skipped += line.mark == "[skip]";
  }
  return std::to_string(ok) + " ok, " + std::to_string(warn) + " warnings, " +
         std::to_string(failed) + " failed, " + std::to_string(skipped) + " skipped";
}

struct DoctorRun {
  RunResult result;
  Report report;
  double seconds = 0;
};

class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace());
    repos.create("keenon.git");
    repos.create("other.git");
  }

  std::string workspace() const { return work.path() + "/ws"; }
  std::string package() const { return workspace() + "/keenon"; }

  void enrolHere() { enrol(home, service.url(), {.token = kSetupToken}); }

  void serveHealthy(const std::string& type = "KEENON") {
    service.on("POST", "/r/verify/",
               Scripted{.body = seal(R"({"status":"System verified: sys-1"})")});
    service.on("GET", "/r/setup/", Scripted{.body = seal(fleetOfOne(type))});
  }

  // The agent package as setup leaves it: a clone of the agent repository, with the agent's
  // configuration below it.
  void cloneAgent() {
    runGit({"clone", "-q", repos.path("keenon.git"), package()}, work.path());
    std::filesystem::create_directories(package() + "/config");
    writeText(package() + "/config/config.yaml", std::string("token: ") + kVehicleToken + "\n");
    ::chmod((package() + "/config/config.yaml").c_str(), 0600);
  }

  DoctorRun doctor(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                   std::vector<std::string> unset = {}) {
    std::vector<std::string> all{"doctor"};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions options;
    options.args = all;
    std::map<std::string, std::string> defaults{{"ORVEL_HOST_OVERRIDE", service.url()},
                                                {"PACKAGE_PATH", workspace()},
                                                {"ROS_VERSION", "1"},
                                                {"ROS_DISTRO", "noetic"},
                                                {"CONFIG_PATH", "config"},
                                                {"ACCESS_TOKEN", kAccessToken},
                                                {"KEENON_REPO_HTTP_URL", repos.path("keenon.git")}};
    options.env = defaults;
    for (auto& [k, v] : env) options.env[k] = v;
    options.unsetEnv = unset;
    options.timeoutSeconds = 60;
    const auto start = std::chrono::steady_clock::now();
    DoctorRun run;
    run.result = runOrvel(home, options);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.report = parse(run.result.out);
    for (const std::string& secret :
         {std::string(kSetupToken), std::string(kVehicleToken), std::string(kAccessToken),
          std::string(kProxyPassword), pemMiddle(testKeys(0).privatePem),
          pemMiddle(testKeys(1).privatePem)}) {
      EXPECT_EQ(run.result.out.find(secret), std::string::npos) << secret << " printed:\n"
                                                                << run.result.out;
      EXPECT_EQ(run.result.err.find(secret), std::string::npos) << secret << " printed:\n"
                                                                << run.result.err;
    }
    // Every check has its line, in table order, and the summary counts them.
    EXPECT_EQ(run.report.ids, kOrder) << run.result.out;
    EXPECT_EQ(run.report.summary, expectedSummary(run.report)) << run.result.out;
    EXPECT_EQ(run.result.status,
              run.report.summary.find(" 0 failed") == std::string::npos ? 255 : 0)
        << run.result.out;
    // A finding that is not ok tells what to do; skipped ones say why instead.
    for (const auto& [id, line] : run.report.lines) {
      if (line.mark == "[warn]" || line.mark == "[FAIL]") {
        EXPECT_FALSE(line.hint.empty()) << id << " has no hint:\n" << run.result.out;
      }
    }
    return run;
  }

  FakeHome home;
  FakeService service;
  RepoStore repos;
  TempDir work;
};

}  // namespace orvel::testing
