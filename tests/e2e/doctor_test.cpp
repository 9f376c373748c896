// doctor end to end: the built tool in a fake home against the fake service, with a throwaway
// ROS workspace and agent repositories made by the git program.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "models/envelope.hpp"
#include "models/system.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/git_server.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/samples.hpp"
#include "support/ssh_server.hpp"
#include "support/terminal.hpp"
#include "support/tree.hpp"

namespace orvel::testing {
namespace {

const char* kProxyPassword = "PROXY-PASSWORD-SECRET";

// The order in which the report lists the checks.
const std::vector<std::string> kOrder = {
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

Report parse(const std::string& out) {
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
std::string pemMiddle(const std::string& pem) {
  std::istringstream in(pem);
  std::string line;
  for (int i = 0; i < 5 && std::getline(in, line);) ++i;
  return line;
}

std::string fleetOfOne(const std::string& type) {
  return R"({"uuid":"fleet-1","fleet":"fleet-a","vehicles":[{"uuid":"r1","token":")" +
         std::string(kVehicleToken) +
         R"(","prefix":"","serial_number":"SN1"}],"integration_type":")" + type + "\"}";
}

// Counts the findings by mark, as the summary line should.
std::string expectedSummary(const Report& report) {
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

TEST_F(Doctor, HealthyEnrolmentPassesEveryCheck) {
  enrolHere();
  serveHealthy();
  cloneAgent();
  DoctorRun run = doctor();
  ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  for (const auto& [id, line] : run.report.lines) {
    EXPECT_TRUE(line.mark == "[ ok ]" || line.mark == "[skip]") << id << ": " << line.text;
  }
  const Report& r = run.report;
  EXPECT_EQ(r["record"].mark, "[ ok ]");
  EXPECT_NE(r["record"].text.find("mode 0600"), std::string::npos) << r["record"].text;
  EXPECT_NE(r["service-dns"].text.find(service.url()), std::string::npos);
  EXPECT_NE(r["service-dns"].text.find("ORVEL_HOST_OVERRIDE"), std::string::npos);
  EXPECT_EQ(r["service-tls"].mark, "[skip]");
  EXPECT_NE(r["service-tls"].text.find("plain http"), std::string::npos);
  EXPECT_EQ(r["clock"].mark, "[ ok ]");
  EXPECT_NE(r["enrolment"].text.find("\"System verified: sys-1\""), std::string::npos);
  EXPECT_NE(r["fleet"].text.find("\"KEENON\""), std::string::npos);
  EXPECT_NE(r["integration"].text.find("from the fleet configuration"), std::string::npos);
  EXPECT_EQ(r["agent-repo"].mark, "[ ok ]");
  EXPECT_NE(r["agent-repo"].text.find(package()), std::string::npos);
  EXPECT_EQ(r["agent-files"].mark, "[ ok ]");
  EXPECT_EQ(r["ssh"].mark, "[skip]");
  // The two sealed requests went out as verify and setup send them.
  int verifies = 0, fetches = 0;
  for (const auto& req : service.requests()) {
    if (req.path == "/r/verify/") {
      ++verifies;
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.header("X-Orvel-Setup-Token"), kSetupToken);
      auto opened = models::decryptEnvelope(testKeys().privatePem, req.body);
      ASSERT_TRUE(opened.ok());
      EXPECT_NE(opened->find("\"uuid\":\"sys-1\""), std::string::npos);
    }
    if (req.path == "/r/setup/") {
      ++fetches;
      EXPECT_EQ(req.method, "GET");
      EXPECT_EQ(req.header("X-Orvel-Setup-Token"), kSetupToken);
    }
  }
  EXPECT_EQ(verifies, 1);
  EXPECT_EQ(fetches, 1);
}

TEST_F(Doctor, ARunLeavesEveryFileAsItFoundIt) {
  // Doctor looks and never touches: not the record, the agent's repository (not even Git's index),
  // its files, or anything in the home directory; and a failing state stays as it was.
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"healthy", [] {}},
      {"record open to the group",
       [&] { ASSERT_EQ(::chmod((home.orvelDir() + "/cfg.yaml").c_str(), 0640), 0); }},
      {"local changes and a file open to others",
       [&] {
         writeText(package() + "/README.md", "changed here\n");
         ASSERT_EQ(::chmod((package() + "/config/config.yaml").c_str(), 0644), 0);
       }},
  };
  serveHealthy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(package());
    std::filesystem::remove_all(home.orvelDir());
    enrolHere();
    cloneAgent();
    c.arrange();
    const auto homeBefore = snapshotTree(home.root());
    const auto workBefore = snapshotTree(work.path());
    DoctorRun run = doctor();
    EXPECT_NE(run.result.status, -1);
    EXPECT_EQ(treeDifferences(homeBefore, snapshotTree(home.root())), "");
    EXPECT_EQ(treeDifferences(workBefore, snapshotTree(work.path())), "");
  }
}

TEST_F(Doctor, WithoutEnrolmentTheLocalChecksStillRun) {
  cloneAgent();
  DoctorRun run = doctor({}, {{"INTEGRATION_TYPE", "KEENON"}});
  EXPECT_EQ(run.result.status, 255);
  const Report& r = run.report;
  EXPECT_EQ(r["record"].mark, "[FAIL]");
  EXPECT_NE(r["record"].text.find("not enrolled"), std::string::npos) << r["record"].text;
  EXPECT_NE(r["record"].hint.find("orvel init"), std::string::npos);
  for (const char* id : {"keys", "enrolment", "fleet"}) {
    EXPECT_EQ(r[id].mark, "[skip]") << id;
  }
  EXPECT_NE(r["keys"].text.find("record failed"), std::string::npos) << r["keys"].text;
  for (const char* id : {"proxy", "ros", "integration", "agent-repo", "agent-files", "disk"}) {
    EXPECT_EQ(r[id].mark, "[ ok ]") << id << ": " << r[id].text;
  }
  // Without a record the address comes from the environment; the service is still looked at.
  EXPECT_EQ(r["service"].mark, "[ ok ]");
  for (const auto& req : service.requests()) {
    EXPECT_NE(req.path, "/r/verify/");
    EXPECT_NE(req.path, "/r/setup/");
  }
}

TEST_F(Doctor, IntegrationTypeComesFromTheBestSourceAtHand) {
  struct Case {
    std::string name;
    bool enrolled;
    std::map<std::string, std::string> env;
    std::string source;
  };
  const Case cases[] = {
      {"fleet", true, {{"INTEGRATION_TYPE", "OTTO"}}, "\"KEENON\" from the fleet configuration"},
      {"variable", false, {{"INTEGRATION_TYPE", "KEENON"}}, "\"KEENON\" from INTEGRATION_TYPE"},
      {"folder", false, {}, "\"KEENON\" from the package folder keenon in the workspace"},
  };
  cloneAgent();
  serveHealthy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home.orvelDir());
    if (c.enrolled) enrolHere();
    DoctorRun run = doctor({}, c.env);
    const Line& integration = run.report["integration"];
    EXPECT_EQ(integration.mark, "[ ok ]");
    EXPECT_NE(integration.text.find(c.source), std::string::npos) << integration.text;
    EXPECT_NE(integration.text.find("package " + package()), std::string::npos);
    // The package directory that follows from the type is the one examined.
    EXPECT_EQ(run.report["agent-repo"].mark, "[ ok ]") << run.report["agent-repo"].text;
  }
}

TEST_F(Doctor, RecordModeOtherThan0600IsAWarning) {
  struct Case {
    mode_t mode;
    std::string mark;
    std::string mentions;
    int status;
  };
  const Case cases[] = {
      {0600, "[ ok ]", "mode 0600", 0},
      {0644, "[warn]", "mode 0644", 0},
      {0640, "[warn]", "mode 0640", 0},
  };
  enrolHere();
  serveHealthy();
  cloneAgent();
  const std::string cfg = home.orvelDir() + "/cfg.yaml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(cfg.c_str(), c.mode), 0);
    DoctorRun run = doctor();
    EXPECT_EQ(run.result.status, c.status) << run.result.out;
    EXPECT_EQ(run.report["record"].mark, c.mark);
    EXPECT_NE(run.report["record"].text.find(c.mentions), std::string::npos)
        << run.report["record"].text;
    if (c.mark != "[ ok ]") {
      EXPECT_EQ(run.report["record"].hint, "chmod 600 " + cfg);
    }
    // The record still loads: everything that needs it runs.
    EXPECT_EQ(run.report["enrolment"].mark, "[ ok ]");
  }
}

TEST_F(Doctor, ARecordOfAnotherUserFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  enrolHere();
  serveHealthy();
  cloneAgent();
  const std::string cfg = home.orvelDir() + "/cfg.yaml";
  ASSERT_EQ(::chown(cfg.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  DoctorRun run = doctor();
  EXPECT_EQ(run.result.status, 255);
  EXPECT_EQ(run.report["record"].mark, "[FAIL]");
  EXPECT_NE(run.report["record"].text.find("belongs to uid 65534"), std::string::npos)
      << run.report["record"].text;
  EXPECT_EQ(run.report["keys"].mark, "[skip]");
}

TEST_F(Doctor, BrokenRecordsFailTheirCheck) {
  struct Case {
    std::string name;
    std::string publicPem;
    std::string privatePem;
    std::string failing;   // the check that fails
    std::string mentions;  // in its finding
  };
  const Case cases[] = {
      {"mismatched pair", testKeys(0).publicPem, testKeys(1).privatePem, "keys",
       "does not belong to the public key"},
      {"private key missing", testKeys(0).publicPem, "", "keys", "PrivateKey was not loaded"},
      {"public key garbled", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       testKeys(0).privatePem, "keys", "error parsing public key"},
  };
  serveHealthy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::mkdir(home.orvelDir().c_str(), 0755);
    models::SystemConfiguration system;
    system.UUID = "sys-1";
    system.Fleet = "fleet-a";
    system.Token = kSetupToken;
    system.PublicKey = c.publicPem;
    system.PrivateKey = c.privatePem;
    system.Site = service.url();
    ASSERT_TRUE(system.WriteToFile(home.orvelDir()).ok());
    DoctorRun run = doctor();
    EXPECT_EQ(run.result.status, 255);
    EXPECT_EQ(run.report["record"].mark, "[ ok ]");
    EXPECT_EQ(run.report[c.failing].mark, "[FAIL]");
    EXPECT_NE(run.report[c.failing].text.find(c.mentions), std::string::npos)
        << run.report[c.failing].text;
    EXPECT_NE(run.report[c.failing].hint.find("orvel init"), std::string::npos);
    EXPECT_EQ(run.report["enrolment"].mark, "[skip]");
    EXPECT_NE(run.report["enrolment"].text.find("keys failed"), std::string::npos);
  }
  // A file that is not YAML of the record fails the record itself.
  writeText(home.orvelDir() + "/cfg.yaml", "version: abc\n");
  DoctorRun run = doctor();
  EXPECT_EQ(run.report["record"].mark, "[FAIL]");
  EXPECT_NE(run.report["record"].text.find("error reading configuration file"), std::string::npos);
  EXPECT_EQ(run.report["keys"].mark, "[skip]");
}

TEST_F(Doctor, AServiceThatIsDownOrSilentEndsWithinTheBound) {
  struct Case {
    std::string name;
    bool listens;
    std::string mentions;
  };
  const Case cases[] = {
      {"down", false, "Could"},  // the client's "Couldn't connect" / "Could not connect"
      {"silent", true, "timed out"},
  };
  enrolHere();
  cloneAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held for the whole run, so that no other program can take the port meanwhile.
    std::optional<RefusingPort> refusing;
    std::optional<SilentPort> silent;
    if (c.listens) {
      silent.emplace();
    } else {
      refusing.emplace();
    }
    const std::string url = c.listens ? silent->url() : refusing->url();
    DoctorRun run = doctor({}, {{"ORVEL_HOST_OVERRIDE", url}});
    EXPECT_EQ(run.result.status, 255);
    EXPECT_EQ(run.report["service-dns"].mark, "[ ok ]");
    EXPECT_EQ(run.report["service"].mark, "[FAIL]");
    EXPECT_NE(run.report["service"].text.find(c.mentions), std::string::npos)
        << run.report["service"].text;
    for (const char* id : {"clock", "enrolment", "fleet"}) {
      EXPECT_EQ(run.report[id].mark, "[skip]") << id;
      EXPECT_NE(run.report[id].text.find("service failed"), std::string::npos) << id;
    }
    // The local checks do not wait for the network.
    EXPECT_EQ(run.report["agent-repo"].mark, "[ ok ]") << run.report["agent-repo"].text;
    // The bound is 15 s, and the text tells it from the stall limit (a minute by default); no
    // time is measured, so a loaded machine cannot fail it. Without a bound the silent peer would
    // hold the run until it is killed at the end of the run's guard, which fails the test.
  }
}

TEST_F(Doctor, ClockAgainstTheServiceDate) {
  struct Case {
    std::chrono::seconds serviceAhead;
    std::string mark;
    std::string mentions;
    int status;
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Case cases[] = {
      {seconds(0), "[ ok ]", "", 0},
      {minutes(5), "[warn]", "5 min behind", 0},
      {hours(2), "[FAIL]", "2 h behind", 255},
      {-hours(2), "[FAIL]", "2 h ahead of", 255},
  };
  enrolHere();
  serveHealthy();
  cloneAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serviceAhead.count());
    service.setClockOffset(c.serviceAhead);
    DoctorRun run = doctor();
    EXPECT_EQ(run.result.status, c.status) << run.result.out;
    EXPECT_EQ(run.report["clock"].mark, c.mark) << run.report["clock"].text;
    EXPECT_NE(run.report["clock"].text.find(c.mentions), std::string::npos)
        << run.report["clock"].text;
    if (c.mark == "[FAIL]") {
      EXPECT_NE(run.report["clock"].hint.find("TLS"), std::string::npos);
      EXPECT_NE(run.report["clock"].hint.find("tokens"), std::string::npos);
    }
  }
}

TEST_F(Doctor, AgentRepositoryState) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string mark;
    std::string mentions;
    int status;
  };
  const Case cases[] = {
      {"clean", [] {}, "[ ok ]", "no local changes", 0},
      {"local change", [this] { writeText(package() + "/README.md", "changed by hand\n"); },
       "[warn]", "1 tracked file changed locally", 0},
      {"origin differs",
       [this] {
         runGit({"remote", "set-url", "origin", repos.path("other.git")}, package());
       },
       "[FAIL]", "origin is " + repos.path("other.git") + ", expected " + repos.path("keenon.git"),
       255},
      {"behind its upstream",
       [this] {
         repos.commit("keenon.git", {.message = "Newer agent\n", .file = "new.txt"});
         runGit({"fetch", "-q", "origin"}, package());
       },
       "[warn]", "1 commit behind origin/main", 0},
      {"not a repository", [this] { std::filesystem::remove_all(package() + "/.git"); }, "[FAIL]",
       "is not a Git repository", 255},
  };
  enrolHere();
  serveHealthy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(package());
    cloneAgent();
    c.change();
    DoctorRun run = doctor();
    EXPECT_EQ(run.result.status, c.status) << run.result.out;
    EXPECT_EQ(run.report["agent-repo"].mark, c.mark) << run.report["agent-repo"].text;
    EXPECT_NE(run.report["agent-repo"].text.find(c.mentions), std::string::npos)
        << run.report["agent-repo"].text;
  }
}

TEST_F(Doctor, AgentRepositoryAddressFollowsInsteadOfRules) {
  // A plant mirror: the code host's address is rewritten to a local one by the user's Git
  // configuration, as setup's clone would have it.
  enrolHere();
  serveHealthy("ROS");
  repos.create("mirror/orvel-agent-ros1.git");
  const std::string agent = workspace() + "/orvel-agent";
  runGit({"clone", "-q", repos.path("mirror/orvel-agent-ros1.git"), agent}, work.path());
  writeText(home.home() + "/.gitconfig", "[url \"" + repos.path("mirror/") +
                                             "\"]\n\tinsteadOf = https://" ORVEL_CODE_HOST
                                             "/" ORVEL_REPO_ORG "/public/ros/\n");
  DoctorRun run = doctor();
  EXPECT_EQ(run.report["agent-repo"].mark, "[ ok ]") << run.report["agent-repo"].text;
  EXPECT_NE(run.report["agent-repo"].text.find(agent), std::string::npos);

  writeText(home.home() + "/.gitconfig", "");
  DoctorRun without = doctor();
  EXPECT_EQ(without.report["agent-repo"].mark, "[FAIL]") << without.report["agent-repo"].text;
  EXPECT_NE(
      without.report["agent-repo"].text.find("expected https://" ORVEL_CODE_HOST "/" ORVEL_REPO_ORG
                                             "/public/ros/orvel-agent-ros1.git"),
      std::string::npos)
      << without.report["agent-repo"].text;
}

TEST_F(Doctor, AgentFilesOpenToOthersFail) {
  struct Case {
    std::string name;
    std::string file;  // below the home directory, or the package
    mode_t mode;
    std::string mark;
    int status;
  };
  enrolHere();
  serveHealthy();
  const std::string inPackage = "config/config.yaml";
  const Case cases[] = {
      {"private", inPackage, 0600, "[ ok ]", 0},
      {"group may read", inPackage, 0640, "[ ok ]", 0},
      {"others may read", inPackage, 0644, "[FAIL]", 255},
      {"split file", "config/config-r1.yaml", 0604, "[FAIL]", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(package());
    cloneAgent();
    const std::string path = package() + "/" + c.file;
    writeText(path, std::string("token: ") + kVehicleToken + "\n");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    DoctorRun run = doctor();
    EXPECT_EQ(run.result.status, c.status) << run.result.out;
    EXPECT_EQ(run.report["agent-files"].mark, c.mark) << run.report["agent-files"].text;
    if (c.mark == "[FAIL]") {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_NE(run.report["agent-files"].text.find(path + " (mode " + mode + ")"),
                std::string::npos)
          << run.report["agent-files"].text;
      EXPECT_EQ(run.report["agent-files"].hint, "chmod o-rwx " + path);
    }
  }
  // The configuration that setup -sim and the MIR family keep in ~/.orvel counts as well.
  std::filesystem::remove_all(package());
  cloneAgent();
  const std::string home_config = home.orvelDir() + "/config.yaml";
  writeText(home_config, "password: secret\n");
  ASSERT_EQ(::chmod(home_config.c_str(), 0666), 0);
  DoctorRun run = doctor();
  EXPECT_EQ(run.report["agent-files"].mark, "[FAIL]");
  EXPECT_NE(run.report["agent-files"].text.find(home_config), std::string::npos);
}

TEST_F(Doctor, HintsHoldNamesAsOneShellWordEach) {
  // File names come from vehicle identifiers that the service chooses; the hint is a command that
  // an operator pastes into a shell.
  enrolHere();
  serveHealthy();
  cloneAgent();
  const std::string names[] = {"config-v1;touch HINT-RAN;x.yaml",
                               "config-it's $(touch HINT-RAN).yaml"};
  for (const std::string& name : names) {
    const std::string path = package() + "/config/" + name;
    writeText(path, std::string("token: ") + kVehicleToken + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  DoctorRun run = doctor();
  const std::string hint = run.report["agent-files"].hint;
  ASSERT_EQ(hint.rfind("chmod o-rwx ", 0), 0u) << run.result.out;

  TempDir pasted;
  RunOptions shell;
  shell.args = {"-c", hint};
  shell.cwd = pasted.path();
  RunResult r = runProgram("/bin/sh", shell);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fileExists(pasted / "HINT-RAN")) << hint;
  for (const std::string& name : names) {
    EXPECT_EQ(modeOf(package() + "/config/" + name), 0640u) << hint;
  }
}

// The certificate's end of validity as the openssl program reads it, in seconds from now.
long secondsLeftOnCertificate() {
  RunOptions options;
  options.args = {"x509", "-enddate", "-noout", "-in", FakeService::certificatePath()};
  RunResult r = runProgram("/usr/bin/openssl", options);
  // notAfter=Mar 10 12:00:00 2026 GMT
  std::tm tm{};
  const std::string text = r.out.substr(r.out.find('=') + 1);
  if (::strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm) == nullptr) return -1;
  return static_cast<long>(std::difftime(::timegm(&tm), std::time(nullptr)));
}

std::string expiresIn(long days) {
  return "expires in " + std::to_string(days) + (days == 1 ? " day" : " days");
}

TEST(DoctorTls, ACertificateThatDoesNotVerify) {
  FakeHome home;
  FakeService service(/*https=*/true);
  enrol(home, service.url(), {.token = kSetupToken});
  service.on("POST", "/r/verify/",
             Scripted{.body = seal(R"({"status":"System verified: sys-1"})")});
  service.on("GET", "/r/setup/", Scripted{.body = seal(fleetOfOne("ROS"))});
  // The certificate is valid for whole days from the second it was made, so the tool, reading
  // the clock a moment later, may count one whole day fewer than this.
  const long left = secondsLeftOnCertificate();
  ASSERT_GE(left, 0);
  const std::string expiry = expiresIn(left / 86400);
  const std::string expiryLater = left % 86400 < 60 ? expiresIn(left / 86400 - 1) : expiry;

  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"doctor"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = runOrvel(home, args, {{"ORVEL_HOST_OVERRIDE", service.url()}});
    EXPECT_EQ(r.out.find(kSetupToken), std::string::npos);
    return std::make_pair(r, parse(r.out));
  };

  auto [strict, strictReport] = run({});
  EXPECT_EQ(strict.status, 255);
  EXPECT_EQ(strictReport["service-tls"].mark, "[FAIL]") << strict.out;
  EXPECT_NE(strictReport["service-tls"].text.find("does not verify"), std::string::npos);
  EXPECT_TRUE(strictReport["service-tls"].text.find(expiry) != std::string::npos ||
              strictReport["service-tls"].text.find(expiryLater) != std::string::npos)
      << strictReport["service-tls"].text;
  // Without -skip_tls the sealed round trip fails as verify would.
  EXPECT_EQ(strictReport["enrolment"].mark, "[FAIL]");
  // The service's answer and its clock do not depend on trusting the certificate.
  EXPECT_EQ(strictReport["service"].mark, "[ ok ]");
  EXPECT_EQ(strictReport["clock"].mark, "[ ok ]");

  auto [skipping, skippingReport] = run({"-skip_tls"});
  EXPECT_EQ(skippingReport["service-tls"].mark, "[warn]") << skipping.out;
  EXPECT_NE(skippingReport["service-tls"].hint.find("-skip_tls"), std::string::npos);
  EXPECT_EQ(skippingReport["enrolment"].mark, "[ ok ]") << skipping.out;
  EXPECT_EQ(skippingReport["fleet"].mark, "[ ok ]") << skipping.out;
  // -skip_tls prints no skip message here: the report is the only output.
  EXPECT_EQ(skipping.out.find("kipping TLS"), std::string::npos);
}

TEST_F(Doctor, ProxySettingsAreShownWithoutCredentials) {
  enrolHere();
  serveHealthy();
  cloneAgent();
  const std::string proxy = std::string("http://robot:") + kProxyPassword + "@127.0.0.1:9";
  // A "#" in the password ends the address's authority early: no reader takes it apart.
  const std::string unreadable = std::string("http://robot:Pa#") + kProxyPassword + "@127.0.0.1:9";
  struct Case {
    std::map<std::string, std::string> env;
    std::string mentions;
    std::string shown;  // how the proxy value is shown; "" when none is set
    std::string proxyMark;
    std::string serviceMark;
  };
  const Case cases[] = {
      {{}, "none set", "", "[ ok ]", "[ ok ]"},
      {{{"http_proxy", proxy}, {"no_proxy", "localhost,127.0.0.1"}},
       "no_proxy sends requests to 127.0.0.1 straight to it",
       "http://127.0.0.1:9/ (credentials not shown)",
       "[ ok ]",
       "[ ok ]"},
      {{{"http_proxy", proxy}, {"no_proxy", "example.com"}},
       "requests to 127.0.0.1 go through http_proxy",
       "http://127.0.0.1:9/ (credentials not shown)",
       "[ ok ]",
       "[FAIL]"},
      {{{"https_proxy", proxy}},
       "none applies to http requests to 127.0.0.1",
       "http://127.0.0.1:9/ (credentials not shown)",
       "[ ok ]",
       "[ ok ]"},
      {{{"http_proxy", unreadable}},
       "requests to 127.0.0.1 fail: the proxy address in http_proxy cannot be read",
       "(not shown: it cannot be read as an address)",
       "[FAIL]",
       "[FAIL]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mentions);
    DoctorRun run = doctor({}, c.env);
    EXPECT_EQ(run.report["proxy"].mark, c.proxyMark);
    EXPECT_NE(run.report["proxy"].text.find(c.mentions), std::string::npos)
        << run.report["proxy"].text;
    EXPECT_NE(run.report["proxy"].text.find(c.shown), std::string::npos)
        << run.report["proxy"].text;
    // Port 9 takes no connection: a request sent through the proxy fails, and one through a
    // proxy that cannot be read is not sent at all.
    EXPECT_EQ(run.report["service"].mark, c.serviceMark) << run.report["service"].text;
  }
}

TEST_F(Doctor, OddAddressesAreShownWithoutTheirPassword) {
  enrolHere();
  serveHealthy();
  cloneAgent();
  const std::string secret = "ODD-ADDRESS-SECRET";
  const std::string unreadable = "(an address that cannot be read, not shown)";
  // The service address in a form libcurl reads (one slash after the scheme), which is no path.
  const std::string port = service.url().substr(service.url().rfind(':') + 1);
  DoctorRun odd =
      doctor({}, {{"ORVEL_HOST_OVERRIDE", "http:/user:" + secret + "@127.0.0.1:" + port}});
  EXPECT_NE(odd.report["service-dns"].text.find("http://127.0.0.1:" + port +
                                                "/ (from ORVEL_HOST_OVERRIDE)"),
            std::string::npos)
      << odd.report["service-dns"].text;
  EXPECT_EQ(odd.result.out.find(secret), std::string::npos) << odd.result.out;
  EXPECT_EQ(odd.result.err.find(secret), std::string::npos) << odd.result.err;

  // Git origins and agent repository addresses: URLs with one slash, the scp-like form with a
  // password, and what neither reader takes.
  struct Case {
    std::string origin, expected;
    std::string shownOrigin, shownExpected;
  };
  const Case cases[] = {
      {"http:/robot:" + secret + "@127.0.0.1:9/keenon.git",
       "ssh:/git:" + secret + "@127.0.0.1/keenon.git", "http://127.0.0.1:9/keenon.git",
       "ssh://127.0.0.1/keenon.git"},
      {"git_user:" + secret + "@code.example:org/keenon.git", "git@code.example:org/keenon.git",
       "git_user@code.example:org/keenon.git", "git@code.example:org/keenon.git"},
      {"robot:" + secret + "@code.example:org/keenon.git",
       "./odd/robot:" + secret + "@code.example:keenon.git", unreadable, unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shownOrigin);
    runGit({"remote", "set-url", "origin", c.origin}, package());
    DoctorRun run = doctor({}, {{"KEENON_REPO_HTTP_URL", c.expected}});
    const Line& repo = run.report["agent-repo"];
    EXPECT_EQ(repo.mark, "[FAIL]") << repo.text;
    EXPECT_NE(repo.text.find("origin is " + c.shownOrigin + ", expected " + c.shownExpected),
              std::string::npos)
        << repo.text;
    EXPECT_NE(repo.hint.find("remote set-url origin"), std::string::npos) << repo.hint;
    EXPECT_EQ(run.result.out.find(secret), std::string::npos) << run.result.out;
    EXPECT_EQ(run.result.err.find(secret), std::string::npos) << run.result.err;
  }
}

TEST_F(Doctor, SshAccessIsCheckedOnlyForSshAddresses) {
  enrolHere();
  serveHealthy();
  cloneAgent();
  SshServer server;
  const std::string knownHosts = work / "known_hosts";
  writeText(knownHosts, "# comment\n" + server.knownHostsLine() + "\n");
  const std::string sshUrl = server.url(repos.path("keenon.git"));
  runGit({"remote", "set-url", "origin", sshUrl}, package());
  std::map<std::string, std::string> ssh{{"KEENON_REPO_GIT_URL", sshUrl},
                                         {"SSH_AUTH_SOCK", server.agentSocket()},
                                         {"SSH_KNOWN_HOSTS", knownHosts}};

  DoctorRun over = doctor({"-http=false"}, ssh);
  EXPECT_EQ(over.result.status, 0) << over.result.out;
  EXPECT_EQ(over.report["ssh"].mark, "[ ok ]") << over.report["ssh"].text;
  EXPECT_NE(over.report["ssh"].text.find("holds 1 key"), std::string::npos);
  EXPECT_NE(over.report["ssh"].text.find(knownHosts), std::string::npos);
  EXPECT_EQ(over.report["agent-repo"].mark, "[ ok ]") << over.report["agent-repo"].text;

  DoctorRun https = doctor({}, ssh);
  EXPECT_EQ(https.report["ssh"].mark, "[skip]");

  writeText(knownHosts, "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHCu\n");
  DoctorRun unknown = doctor({"-http=false"}, ssh);
  EXPECT_EQ(unknown.result.status, 255);
  EXPECT_EQ(unknown.report["ssh"].mark, "[FAIL]");
  EXPECT_NE(unknown.report["ssh"].text.find("no known-hosts entry for [127.0.0.1]:" +
                                            std::to_string(server.port())),
            std::string::npos)
      << unknown.report["ssh"].text;

  ssh.erase("SSH_AUTH_SOCK");
  DoctorRun noAgent = doctor({"-http=false"}, ssh);
  EXPECT_EQ(noAgent.report["ssh"].mark, "[FAIL]");
  EXPECT_NE(noAgent.report["ssh"].text.find("SSH_AUTH_SOCK"), std::string::npos);
}

TEST_F(Doctor, ColourOnlyOnATerminalWithoutNoColor) {
  enrolHere();
  serveHealthy();
  cloneAgent();
  auto onTerminal = [&](std::string noColor) {
    std::map<std::string, std::string> env = {{"ORVEL_HOST_OVERRIDE", service.url()},
                                              {"PACKAGE_PATH", workspace()},
                                              {"KEENON_REPO_HTTP_URL", repos.path("keenon.git")},
                                              {"CONFIG_PATH", "config"}};
    if (!noColor.empty()) env["NO_COLOR"] = noColor;
    return runOrvelOnTerminal(home, {"doctor"}, env, {.outputToo = true});
  };
  TerminalRun coloured = onTerminal("");
  EXPECT_EQ(coloured.status, 0) << coloured.terminal;
  EXPECT_NE(coloured.terminal.find("\x1b[32m[ ok ]\x1b[0m record"), std::string::npos)
      << coloured.terminal;
  TerminalRun plain = onTerminal("1");
  EXPECT_EQ(plain.status, 0) << plain.terminal;
  EXPECT_EQ(plain.terminal.find('\x1b'), std::string::npos) << plain.terminal;
  EXPECT_NE(plain.terminal.find("[ ok ] record"), std::string::npos) << plain.terminal;
  // A pipe gets no colour either.
  DoctorRun piped = doctor();
  EXPECT_EQ(piped.result.out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace orvel::testing
