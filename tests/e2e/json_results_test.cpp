// -json against the simulator: every command answers with one object on standard output that
// matches the field table its result declares, the person's text moves to standard error
// unchanged, and a second run that finds nothing new reports no change and leaves every file's
// inode and modification time alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/json.hpp"
#include "e2e/json_robot.hpp"
#include "models/results.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/raw_server.hpp"
#include "support/samples.hpp"
#include "support/simulator.hpp"

namespace orvel::testing {
namespace {

using codec::detail::JsonNode;

// Standard error without the lines that say the next step.
std::string withoutHints(const std::string& err) {
  std::string kept;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(start, 6, "hint: ") != 0) kept += err.substr(start, end - start);
    start = end;
  }
  return kept;
}

class JsonResults : public JsonRobot {};

TEST_F(JsonResults, EveryCommandAnswersWithItsObjectAndThePersonsTextOnStandardError) {
  enrol();
  using Check = JsonNode (*)(const RunResult&, const std::string&);
  struct Case {
    std::vector<std::string> args;
    Check check;
    int status;
  };
  const std::vector<Case> cases{
      {{"help"}, resultOf<models::TextResult>, 0},
      {{"legal"}, resultOf<models::TextResult>, 0},
      {{"version"}, resultOf<models::VersionResult>, 0},
      {{"--version"}, resultOf<models::VersionResult>, 0},
      {{"verify"}, resultOf<models::VerifyResult>, 0},
      {{"maps", "-mode", "sideways", "-path", "x.yaml"}, resultOf<models::MapsResult>, 255},
      {{"maps", "-mode", "down"}, resultOf<models::MapsResult>, 255},
      {{"pull-schedules", "-format", "xml"}, resultOf<models::PullSchedulesResult>, 255},
      {{"no-such-command"}, resultOf<models::ResultHead>, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult plain = run(c.args);
    std::vector<std::string> withJson = c.args;
    withJson.insert(withJson.begin() + 1, "-json");
    RunResult json = run(withJson);
    EXPECT_EQ(plain.status, c.status) << plain.out;
    EXPECT_EQ(json.status, c.status);
    // The person's text is the same, only on the other stream, and the hint after it is the
    // object's too.
    EXPECT_EQ(json.err, plain.out + plain.err);
    const JsonNode result = c.check(json, c.args[0]);
    EXPECT_EQ(flag(result, "ok"), c.status == 0);
    EXPECT_FALSE(flag(result, "changed"));
    const std::string command = c.args[0] == "--version" ? "version" : c.args[0];
    EXPECT_EQ(text(result, "command"), command);
    if (!plain.err.empty()) {
      EXPECT_EQ("hint: " + text(result, "hint") + "\n", plain.err);
    }
    if (c.status != 0) {
      // The message the text run ends with.
      EXPECT_EQ(text(result, "error") + "\n", lastLine(plain.out));
    } else {
      EXPECT_EQ(member(result, "error"), nullptr);
    }
  }

  // What each command knows, beside the head.
  RunResult help = run({"help", "-json"});
  EXPECT_EQ(text(resultOf<models::TextResult>(help, "help"), "text") + "\n", help.err);
  RunResult verify = run({"verify", "-json"});
  EXPECT_EQ(text(resultOf<models::VerifyResult>(verify, "verify"), "status") + "\n", verify.err);
  const JsonNode version = resultOf<models::VersionResult>(run({"version", "-json"}), "version");
  EXPECT_EQ(run({"version"}).out, "orvel " + text(version, "version") + "\n");

  // The doctor: one entry per check, counted in the summary.
  RunResult doctor = run({"doctor", "-json"});
  const JsonNode report = resultOf<models::DoctorResult>(doctor, "doctor");
  const JsonNode* checks = member(report, "checks");
  const JsonNode* summary = member(report, "summary");
  ASSERT_TRUE(checks != nullptr && summary != nullptr);
  std::map<std::string, int> counted;
  for (const JsonNode& check : checks->items) {
    ++counted[text(check, "result")];
    EXPECT_NE(doctor.err.find(text(check, "id")), std::string::npos) << text(check, "id");
  }
  EXPECT_EQ(std::to_string(counted["ok"]), number(*summary, "ok"));
  EXPECT_EQ(std::to_string(counted["failed"]), number(*summary, "failed"));
  EXPECT_EQ(std::to_string(counted["warning"]), number(*summary, "warnings"));
  EXPECT_EQ(std::to_string(counted["skipped"]), number(*summary, "skipped"));
  EXPECT_EQ(flag(report, "ok"), doctor.status == 0);
  EXPECT_EQ(flag(report, "ok"), counted["failed"] == 0);
}

TEST_F(JsonResults, OptionErrorsAndHelpRequestsPrintNoObject) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"setup", "-json", "-bogus"},
                                               {"maps", "-json=maybe"},
                                               {"verify", "-json", "-site"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("  -json\n"), std::string::npos) << r.err;
  }
  for (const char* spelling : {"--json", "-json=true", "-json=1"}) {
    RunResult r = run({"version", spelling});
    EXPECT_EQ(r.status, 0);
    resultOf<models::VersionResult>(r, spelling);
  }
  RunResult off = run({"version", "-json=false"});
  EXPECT_EQ(off.out.rfind("orvel ", 0), 0u) << off.out;
}

TEST_F(JsonResults, ASecondRunThatFindsNothingNewChangesNothing) {
  enrol();
  const std::string answers = std::string(R"({"access_token":")") + kJsonAccessToken + "\"}";

  // setup: the device configuration, the agent repository, the configuration directory and file.
  RunResult first = run({"setup", "-json", "-split"}, answers);
  ASSERT_EQ(first.status, 0) << first.err;
  const JsonNode made = resultOf<models::SetupResult>(first, "setup");
  EXPECT_TRUE(flag(made, "changed"));
  std::map<std::string, std::string> firstResults;
  for (const JsonNode& step : member(made, "steps")->items) {
    firstResults[text(step, "step") + " " + text(step, "path")] = text(step, "result");
  }
  EXPECT_EQ(firstResults["agent-repo " + (work_ / "ws/keenon")], "cloned");
  EXPECT_EQ(firstResults["device-configuration " + home_.orvelDir() + "/device_configuration.yaml"],
            "written");
  EXPECT_EQ(firstResults["config-directory " + (work_ / "ws/keenon/config")], "created");
  EXPECT_EQ(firstResults["posted <none>"], "posted");

  // maps: a map uploaded, then downloaded into the working directory.
  writeText(work_ / "up.pgm", imageBytes(4096));
  writeText(work_ / "up.yaml",
            "image: up.pgm\nresolution: 0.05\norigin: [0.0, 0.0, 0.0]\nnegate: 0\n"
            "occupied_thresh: 0.65\nfree_thresh: 0.196\nmode: trinary\n");
  RunResult up = run({"maps", "-json", "-mode", "up", "-path", work_ / "up.yaml"});
  ASSERT_EQ(up.status, 0) << up.err;
  const JsonNode uploaded = resultOf<models::MapsResult>(up, "maps up");
  EXPECT_TRUE(flag(uploaded, "changed"));
  EXPECT_EQ(text(uploaded, "image"), work_ / "up.pgm");
  writeText(work_ / "cwd/orvel.yaml", "fleet: demo\n");
  RunResult down = run({"maps", "-json", "-mode", "down", "-path", "orvel.yaml"});
  ASSERT_EQ(down.status, 0) << down.err;
  const JsonNode fetched = resultOf<models::MapsResult>(down, "maps down");
  EXPECT_TRUE(flag(fetched, "changed"));
  EXPECT_FALSE(flag(fetched, "up_to_date"));
  EXPECT_EQ(member(fetched, "files")->items.size(), 2u);

  // pull-schedules in both formats: the simulator serves two schedules.
  const std::map<std::string, std::string> scheduleFiles{
      {"json", home_.orvelDir() + "/tasks.yaml"},
      {"smach", home_.orvelDir() + "/tasks.smach.json"}};
  for (const auto& [format, file] : scheduleFiles) {
    RunResult pulled = run({"pull-schedules", "-json", "-format", format});
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    const JsonNode result = resultOf<models::PullSchedulesResult>(pulled, format);
    EXPECT_TRUE(flag(result, "changed"));
    EXPECT_TRUE(flag(result, "bytes_changed"));
    EXPECT_EQ(text(result, "file"), file);
    EXPECT_EQ(text(result, "format"), format);
    EXPECT_EQ(number(result, "schedules"), "2");
    EXPECT_EQ(pulled.err, "OK. Written to file: " + file + "\n");
  }

  const auto homeBefore = stamps(home_.home());
  const auto workspaceBefore = stamps(work_ / "ws");
  const auto mapsBefore = stamps(work_ / "cwd");
  ASSERT_GE(homeBefore.size(), 4u);  // cfg.yaml, device configuration, both schedule files
  ASSERT_FALSE(workspaceBefore.empty());
  ASSERT_GE(mapsBefore.size(), 3u);

  RunResult again = run({"setup", "-json", "-split"}, answers);
  ASSERT_EQ(again.status, 0) << again.err;
  const JsonNode kept = resultOf<models::SetupResult>(again, "setup again");
  EXPECT_FALSE(flag(kept, "changed"));
  for (const JsonNode& step : member(kept, "steps")->items) {
    const std::string name = text(step, "step");
    EXPECT_EQ(text(step, "result"), name == "posted" ? "posted" : "unchanged") << name;
    EXPECT_NE(name, "config-directory");
  }
  RunResult downAgain = run({"maps", "-json", "-mode", "down", "-path", "orvel.yaml"});
  ASSERT_EQ(downAgain.status, 0) << downAgain.err;
  const JsonNode current = resultOf<models::MapsResult>(downAgain, "maps down again");
  EXPECT_FALSE(flag(current, "changed"));
  EXPECT_TRUE(flag(current, "up_to_date"));
  EXPECT_EQ(text(current, "version"), text(fetched, "version"));
  for (const auto& [format, file] : scheduleFiles) {
    RunResult pulled = run({"pull-schedules", "-json", "-format", format});
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    const JsonNode result = resultOf<models::PullSchedulesResult>(pulled, format);
    EXPECT_FALSE(flag(result, "changed"));
    EXPECT_FALSE(flag(result, "bytes_changed"));
    EXPECT_EQ(number(result, "schedules"), "2");
  }

  EXPECT_EQ(stamps(home_.home()), homeBefore);
  EXPECT_EQ(stamps(work_ / "ws"), workspaceBefore);
  EXPECT_EQ(stamps(work_ / "cwd"), mapsBefore);
}

// The first terminal control (C0 but line feed and tab, DEL, C1) in a text of the object, where
// it is; "" when there is none.
std::string firstControl(const JsonNode& node, const std::string& where) {
  if (node.kind == JsonNode::Kind::String) {
    const std::string& s = node.text;
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      const bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0;
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c1) {
        return where + " at " + std::to_string(i);
      }
    }
  }
  for (size_t i = 0; i < node.items.size(); ++i) {
    const std::string found = firstControl(node.items[i], where + "[" + std::to_string(i) + "]");
    if (!found.empty()) return found;
  }
  for (const auto& m : node.members) {
    const std::string found = firstControl(m.value, where + "." + m.key);
    if (!found.empty()) return found;
  }
  return "";
}

// What a hostile service sends: a window title, a screen clear, a cursor position request (the
// terminal types its answer), DEL, and the C1 controls CSI and NEL, as bytes ...
const std::string kControlBytes =
    "\x1b]0;owned\x07\x1b[2J\x1b[6n\x7f\xc2\x9b"
    "6n\xc2\x85";
// ... in a JSON text ...
const std::string kControlJson = R"(\u001b]0;owned\u0007\u001b[2J\u001b[6n\u007f\u009b6n\u0085)";
// ... and as the terminal shows it.
const std::string kControlShown = R"(\x1b]0;owned\x07\x1b[2J\x1b[6n\x7f\u009b6n\u0085)";

// The texts of the object that the command also prints carry the printed form, so that a reader
// that prints them from there (a log, an Ansible message) shows no control sequence either.
TEST(JsonResultsFromAHostileService, PrintedTextsCarryTheirEscapedForm) {
  // Every connection gets a failure whose reason phrase is hostile.
  RawHttpServer failing("HTTP/1.1 503 Down " + kControlBytes +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  FakeService service;
  service.on("GET", "/orvel/help.cli/",
             Scripted{.body = R"({"Value":"Read me )" + kControlJson + R"(\nline two"})"});
  service.on("POST", "/r/verify/",
             Scripted{.body = seal(R"({"status":"verified )" + kControlJson + "\"}")});
  const std::string failure =
      "error retrieving help - server responded with a bad response code - 503 Down " +
      kControlShown;
  struct Case {
    std::vector<std::string> args;
    std::string url;
    int status;         // -1: any
    std::string key;    // the text that holds the printed message
    std::string shown;  // that text
  };
  const Case cases[] = {
      {{"help", "-json"}, service.url(), 0, "text", "Read me " + kControlShown + "\nline two"},
      {{"verify", "-json"}, service.url(), 0, "status", "verified " + kControlShown},
      {{"help", "-json"}, failing.url(), 255, "error", failure},
      {{"he" + kControlBytes + "lp", "-json"},
       service.url(),
       255,
       "error",
       "Invalid command he" + kControlShown + "lp"},
      {{"doctor", "-json"}, failing.url(), -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FakeHome home;
    enrol(home, service.url());
    RunResult r = runOrvel(
        home, {.args = c.args, .env = {{"ORVEL_HOST_OVERRIDE", c.url}}, .timeoutSeconds = 60});
    if (c.status >= 0) {
      EXPECT_EQ(r.status, c.status) << r.err;
    }
    auto parsed = parseOutput(r.out);
    ASSERT_TRUE(parsed.has_value()) << r.out;
    EXPECT_EQ(firstControl(*parsed, "object"), "");
    if (!c.key.empty()) {
      EXPECT_EQ(text(*parsed, c.key), c.shown);
      // The message is the last line before the hint that may follow it.
      EXPECT_EQ(c.status == 0 ? r.err : lastLine(withoutHints(r.err)), c.shown + "\n");
    }
    if (c.args[0] != "doctor") continue;
    // The doctor's service check quotes the reason phrase in its finding.
    const JsonNode* checks = member(*parsed, "checks");
    ASSERT_NE(checks, nullptr);
    std::string details;
    for (const JsonNode& check : checks->items) details += text(check, "detail") + "\n";
    EXPECT_NE(details.find("(GET / gave 503 Down " + kControlShown + ")"), std::string::npos)
        << details;
  }
}

// Runs the tool with -json within an address space of this many MiB.
RunResult runWithin(const FakeHome& home, size_t mib, const std::vector<std::string>& args) {
  RunOptions options;
  options.args = {"-c", "ulimit -v " + std::to_string(mib * 1024) + " && exec \"$0\" \"$@\"",
                  ORVEL_BINARY};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = home.env();
  return runProgram("/bin/sh", options);
}

// Out of memory, the run still ends with the command's object, written from one made before the
// command ran.
TEST(JsonResultsOutOfMemory, TheObjectStillComes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#endif
  FakeHome home;
  FakeService service;
  enrol(home, service.url());
  const std::string tasks = home.orvelDir() + "/tasks.yaml";
  writeText(tasks, "earlier: schedules\n");
  const std::string name(size_t{48} << 20, 'A');
  service.on("GET", "/r/schedules/",
             Scripted{.body = R"([{"uuid":"a","name":")" + name + R"("}])"});
  // From too little for the schedule's name upwards, to the first limit that is too little.
  bool outOfMemory = false;
  for (size_t mib = 192; mib <= 1024 && !outOfMemory; mib += 32) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const RunResult r = runWithin(home, mib, {"pull-schedules", "-json"});
    if (r.status == 0) continue;
    outOfMemory = true;
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "out of memory\n");
    const JsonNode result = resultOf<models::PullSchedulesResult>(r, "pull-schedules");
    EXPECT_EQ(number(result, "schema_version"), "1");
    EXPECT_EQ(text(result, "command"), "pull-schedules");
    EXPECT_FALSE(flag(result, "ok"));
    EXPECT_FALSE(flag(result, "changed"));
    EXPECT_EQ(text(result, "error"), "out of memory");
    EXPECT_EQ(readText(tasks), "earlier: schedules\n");
  }
  EXPECT_TRUE(outOfMemory) << "no limit was too little";
}

}  // namespace
}  // namespace orvel::testing
