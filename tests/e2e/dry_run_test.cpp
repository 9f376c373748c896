// -dry-run against the simulator, through the user's path: after changes on the service's side it
// lists exactly the files that the real run then changes, with diffs whose secrets are masked;
// on an unchanged robot it predicts no change; and it never posts, enrols, clones or writes (the
// simulator's request log and the files' inodes and modification times show it).

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/json_robot.hpp"

namespace orvel::testing {
namespace {

class DryRun : public JsonRobot {
 protected:
  DryRun() : JsonRobot(true) {}

  // A steering request to the simulator; its answer's body.
  std::string steer(const std::string& path) {
    httplib::Client client(sim_.url());
    auto answer = client.Post(path, "", "text/plain");
    EXPECT_TRUE(answer && answer->status == 200) << path;
    return answer ? answer->body : "";
  }

  // The requests the simulator answered since the last call, one "METHOD TARGET STATUS ROBOT"
  // line each.
  std::vector<std::string> requests() {
    httplib::Client client(sim_.url());
    auto answer = client.Get("/sim/requests");
    EXPECT_TRUE(answer && answer->status == 200);
    client.Delete("/sim/requests");
    std::vector<std::string> lines;
    std::istringstream in(answer ? answer->body : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Nothing but reading requests went to the service.
  void expectOnlyReads(const std::string& what) {
    for (const std::string& line : requests()) {
      EXPECT_EQ(line.rfind("GET ", 0), 0u) << what << ": " << line;
    }
  }

  std::string answers() const {
    return std::string(R"({"access_token":")") + kJsonAccessToken + "\"}";
  }

  // Every command that writes files, once for real: the robot as a fleet rollout leaves it.
  void setUpRobot() {
    enrol();
    ASSERT_EQ(run({"setup", "-json"}, answers()).status, 0);
    writeText(work_ / "up.pgm", imageBytes(4096));
    writeText(work_ / "up.yaml",
              "image: up.pgm\nresolution: 0.05\norigin: [0.0, 0.0, 0.0]\nnegate: 0\n"
              "occupied_thresh: 0.65\nfree_thresh: 0.196\nmode: trinary\n");
    ASSERT_EQ(run({"maps", "-json", "-mode", "up", "-path", work_ / "up.yaml"}).status, 0);
    writeText(work_ / "cwd/orvel.yaml", "fleet: demo\n");
    ASSERT_EQ(run({"maps", "-json", "-mode", "down", "-path", "orvel.yaml"}).status, 0);
    for (const char* format : {"json", "smach"}) {
      ASSERT_EQ(run({"pull-schedules", "-json", "-format", format}).status, 0);
    }
    requests();
  }

  // The secrets the robot's files hold: the setup token and every token and password written.
  std::vector<std::string> secretsOnDisk() {
    std::vector<std::string> secrets;
    const std::regex secretLine(R"((token|password): *"?([^"\n]+))");
    for (const auto& [path, stamp] : stamps(home_.home())) {
      const std::string text = readText(path);
      for (std::sregex_iterator it(text.begin(), text.end(), secretLine), end; it != end; ++it) {
        if ((*it)[2].length() >= 4) secrets.push_back((*it)[2]);
      }
    }
    for (const auto& [path, stamp] : stamps(work_ / "ws")) {
      const std::string text = readText(path);
      for (std::sregex_iterator it(text.begin(), text.end(), secretLine), end; it != end; ++it) {
        if ((*it)[2].length() >= 4) secrets.push_back((*it)[2]);
      }
    }
    return secrets;
  }

  std::map<std::string, FileStamp> allStamps() {
    auto all = stamps(home_.home());
    all.merge(stamps(work_ / "ws"));
    all.merge(stamps(work_ / "cwd"));
    return all;
  }
};

struct Prediction {
  bool changed = false;
  std::set<std::string> files;  // created or updated
  std::map<std::string, std::string> actions;
  std::string diffs;
};

JsonNode object(const RunResult& r) {
  auto parsed = parseOutput(r.out);
  EXPECT_TRUE(parsed.has_value()) << r.out;
  return parsed ? *parsed : JsonNode{};
}

Prediction predicted(const JsonNode& result) {
  Prediction p;
  p.changed = flag(result, "changed");
  const JsonNode* changes = member(result, "changes");
  EXPECT_NE(changes, nullptr) << "a dry run's object lists its changes";
  if (changes == nullptr) return p;
  for (const JsonNode& change : changes->items) {
    const std::string action = text(change, "action");
    const std::string path = text(change, "path");
    p.actions[path.empty() ? action : path] = action;
    if (action == "created" || action == "updated") p.files.insert(path);
    if (member(change, "diff") != nullptr) p.diffs += text(change, "diff");
  }
  return p;
}

// The files a real run wrote, from the result's "files" or "steps", or its one "file".
std::set<std::string> written(const JsonNode& result, const std::string& list) {
  std::set<std::string> files;
  if (list == "file") {
    if (flag(result, "bytes_changed")) files.insert(text(result, "file"));
    return files;
  }
  const JsonNode* items = member(result, list);
  if (items == nullptr) return files;
  for (const JsonNode& item : items->items) {
    if (text(item, "result") == "written") files.insert(text(item, "path"));
  }
  return files;
}

struct CommandCase {
  std::string name;
  std::vector<std::string> args;
  std::string filesList;  // where the real run's object lists its files
};

const std::vector<CommandCase>& commands() {
  static const std::vector<CommandCase> cases{
      {"setup", {"setup", "-json"}, "steps"},
      {"maps down", {"maps", "-json", "-mode", "down", "-path", "orvel.yaml"}, "files"},
      {"schedules json", {"pull-schedules", "-json", "-format", "json"}, "file"},
      {"schedules smach", {"pull-schedules", "-json", "-format", "smach"}, "file"},
  };
  return cases;
}

std::vector<std::string> dry(std::vector<std::string> args) {
  args.push_back("-dry-run");
  return args;
}

// A dry run's standard output is the run's, with its report's last line after it.
void expectSameFailure(const RunResult& planned, const RunResult& real) {
  EXPECT_NE(real.status, 0);
  EXPECT_EQ(planned.status, real.status);
  const std::string tail = "dry run: no change needed\n";
  ASSERT_TRUE(planned.out.ends_with(tail)) << planned.out;
  EXPECT_EQ(planned.out.substr(0, planned.out.size() - tail.size()), real.out);
}

TEST_F(DryRun, AnUnchangedRobotIsPredictedUnchangedAndNothingIsTouched) {
  setUpRobot();
  const auto before = allStamps();
  for (const CommandCase& c : commands()) {
    SCOPED_TRACE(c.name);
    RunResult r = run(dry(c.args), answers());
    ASSERT_EQ(r.status, 0) << r.err;
    const Prediction p = predicted(object(r));
    EXPECT_FALSE(p.changed) << r.out;
    EXPECT_TRUE(p.files.empty()) << r.out;
    for (const auto& [path, action] : p.actions) {
      EXPECT_TRUE(action == "unchanged" || action == "post") << path << ": " << action;
    }
    EXPECT_NE(r.err.find("dry run: no change needed"), std::string::npos) << r.err;
    expectOnlyReads(c.name);
  }
  EXPECT_EQ(allStamps(), before);
}

TEST_F(DryRun, ListsExactlyTheFilesTheRunThenChangesWithSecretsMasked) {
  setUpRobot();
  steer("/sim/robots/robot-001/revision");
  steer("/sim/map");
  steer("/sim/schedules");
  const std::vector<std::string> secrets = secretsOnDisk();
  ASSERT_FALSE(secrets.empty());

  for (const CommandCase& c : commands()) {
    SCOPED_TRACE(c.name);
    const auto before = allStamps();
    RunResult planned = run(dry(c.args), answers());
    ASSERT_EQ(planned.status, 0) << planned.err;
    const Prediction p = predicted(object(planned));
    EXPECT_TRUE(p.changed);
    EXPECT_FALSE(p.files.empty());
    EXPECT_FALSE(p.diffs.empty()) << "text files changed: their diffs are shown";
    for (const std::string& secret : secrets) {
      EXPECT_EQ(planned.out.find(secret), std::string::npos) << "secret in the object";
      EXPECT_EQ(planned.err.find(secret), std::string::npos) << "secret in the report";
    }
    expectOnlyReads(c.name);
    EXPECT_EQ(allStamps(), before) << "the dry run touched a file";

    RunResult real = run(c.args, answers());
    ASSERT_EQ(real.status, 0) << real.err;
    const JsonNode result = object(real);
    EXPECT_EQ(flag(result, "changed"), p.changed);
    EXPECT_EQ(written(result, c.filesList), p.files);
    requests();
    if (c.name == "setup") {
      EXPECT_NE(p.diffs.find("+  revision: 2"), std::string::npos) << p.diffs;
    }
  }
}

TEST_F(DryRun, InitSendsNothingAndLeavesThePinForTheRealEnrolment) {
  RunResult planned = run({"init", "-pin", pin(), "-json", "-dry-run"});
  ASSERT_EQ(planned.status, 0) << planned.err;
  Prediction p = predicted(resultOf<models::InitResult>(planned, "init"));
  EXPECT_TRUE(p.changed);
  EXPECT_EQ(p.actions["enrol"], "enrol");
  EXPECT_EQ(p.actions[home_.orvelDir() + "/cfg.yaml"], "created");
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(stamps(home_.home()).empty());
  enrol();
}

TEST_F(DryRun, AFreshRobotWouldCloneTheAgentAndCreateItsFiles) {
  enrol();
  requests();
  RunResult planned = run({"setup", "-json", "-dry-run"}, answers());
  ASSERT_EQ(planned.status, 0) << planned.err;
  const JsonNode result = resultOf<models::SetupResult>(planned, "setup");
  Prediction p = predicted(result);
  EXPECT_TRUE(p.changed);
  const std::string repo = work_ / "ws/keenon";
  EXPECT_EQ(p.actions[repo], "clone");
  EXPECT_NE(planned.err.find("would clone " + repoUrl_ + " into " + repo + "\n"), std::string::npos)
      << planned.err;
  EXPECT_EQ(p.actions[repo + "/config"], "create-directory");
  EXPECT_EQ(p.actions[repo + "/config/config.yaml"], "created");
  EXPECT_EQ(p.actions["post"], "post");
  EXPECT_NE(planned.err.find("would post the configuration back\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(repo)) << "nothing cloned";
  expectOnlyReads("setup");
}

// Where the real run would fail on something a dry run can check too, the dry run fails the same
// way, with the same message and status.
TEST_F(DryRun, FailsWhereTheRunWouldFail) {
  expectSameFailure(run({"verify", "-dry-run"}), run({"verify"}));

  enrol();
  writeText(work_ / "bad.yaml", "image: missing.pgm\nresolution: 0.05\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases{
      {"a refused map description", {"maps", "-mode", "up", "-path", work_ / "bad.yaml"}},
      {"a missing configuration file", {"maps", "-mode", "down", "-path", "missing.yaml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameFailure(run(dry(c.args)), run(c.args));
  }

  // A token the service refuses: the fleet configuration is read in a dry run too.
  const std::string cfg = home_.orvelDir() + "/cfg.yaml";
  const std::regex token("(token: )(\\S+)");
  writeText(cfg, std::regex_replace(readText(cfg), token, "$1refused-token"));
  requests();
  expectSameFailure(run({"setup", "-sim", "-dry-run"}), run({"setup", "-sim"}));
  const std::vector<std::string> lines = requests();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]) << "the dry run reads what the run reads";
  EXPECT_EQ(lines[0].rfind("GET /r/setup/ ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace orvel::testing
