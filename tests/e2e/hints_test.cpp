// A newcomer's first mistakes: each ends with the same standard output and exit status as it
// always has, and one line on standard error that says what to do next, whether standard error
// is a pipe or a terminal. Under -json that line is the object's "hint" as well.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/terminal.hpp"

namespace orvel::testing {
namespace {
namespace hint_table {

const std::string kDomain = ORVEL_SERVICE_DOMAIN;
const std::string kCommands =
    "commands: help, legal, init, verify, setup, maps, pull-schedules, doctor, version";
const std::string kSetupStart = "========== SETUP START ==========\n";
const std::string kNotEnrolled =
    "hint: this machine is not enrolled: orvel init -pin <PIN from Orvel FMS>";

struct HintCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool enrolled;
  int status;
  std::string out;  // exact; "HOME" stands for the fake home
  // The lines the run adds on standard error, in order (other lines it writes there are the
  // commands' own and are not judged here).
  std::vector<std::string> added;
};

std::string withHome(std::string text, const std::string& home) {
  for (size_t pos; (pos = text.find("HOME")) != std::string::npos;) text.replace(pos, 4, home);
  return text;
}

// The time a refused connection took is the network library's measure, not the tool's message.
std::string withoutTimes(const std::string& out) {
  static const std::regex kTime(" after [0-9]+ ms: ");
  return std::regex_replace(out, kTime, " after N ms: ");
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The lines of standard error that are hints or warnings: exactly the ones the case adds.
std::vector<std::string> addedLines(const std::vector<std::string>& lines) {
  std::vector<std::string> added;
  for (const std::string& line : lines) {
    if (line.rfind("hint: ", 0) == 0 || line.rfind("warning: ", 0) == 0) added.push_back(line);
  }
  return added;
}

class Hints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service refuses every PIN; an enrolled machine's record points at it too.
    service_.on("POST", "/r/system/", Scripted{.status = 401});
    enrol(enrolledHome_, service_.url());
  }

  std::vector<HintCase> cases() const {
    const std::string service = service_.url();
    const std::string down = refusing_.url();
    const std::string noHost = "http://stagin.invalid";
    const std::string openFailed =
        "error opening configuration file HOME/.orvel/cfg.yaml - open HOME/.orvel/cfg.yaml: No "
        "such file or directory\n";
    const std::string notResolved =
        "Authenticating, it can take few seconds...\nError retrieving configuration, try again in "
        "10 seconds - Post \"http://stagin.invalid/r/system/\": Could not resolve host: "
        "stagin.invalid\n";
    const auto notReached = [&](const std::string& text) {
      return "error retrieving help - error executing request - Get \"" + down + "/orvel/" + text +
             ".cli/\": Failed to connect to 127.0.0.1 port " + std::to_string(refusing_.port()) +
             " after N ms: Couldn't connect to server\n";
    };
    return {
        {"NoCommand",
         {},
         {},
         false,
         1,
         "No application passed set\n",
         {"hint: usage: orvel <command> [options]; " + kCommands +
          "; a command's options: orvel <command> -h; the manual: man orvel"}},
        {"FarFromEveryCommand",
         {"frobnicate"},
         {},
         false,
         255,
         "Invalid command frobnicate\n",
         {"hint: " + kCommands +
          "; a command's options: orvel <command> -h; the manual: man orvel"}},
        {"ALetterShort",
         {"pul-schedules"},
         {},
         false,
         255,
         "Invalid command pul-schedules\n",
         {"hint: did you mean pull-schedules?"}},
        {"LettersSwapped",
         {"verfiy"},
         {},
         false,
         255,
         "Invalid command verfiy\n",
         {"hint: did you mean verify?"}},
        {"AnOptionFirst",
         {"-site", "staging", "init"},
         {},
         false,
         255,
         "Invalid command -site\n",
         {"hint: the command comes first, then its options: usage: orvel <command> [options]; " +
          kCommands}},
        {"VerifyBeforeInit", {"verify"}, {}, false, 255, openFailed, {kNotEnrolled}},
        {"SetupBeforeInit",
         {"setup"},
         {},
         false,
         255,
         kSetupStart + "error retrieving system - " + openFailed,
         {kNotEnrolled}},
        {"MapsBeforeInit",
         {"maps", "-mode", "down", "-path", "x.yaml"},
         {},
         false,
         255,
         "error retrieving system - " + openFailed,
         {kNotEnrolled}},
        {"PullSchedulesBeforeInit", {"pull-schedules"}, {}, false, 255, openFailed, {kNotEnrolled}},
        {"InitWithoutPin",
         {"init"},
         {{"ORVEL_HOST_OVERRIDE", service}},
         false,
         255,
         "Authenticating, it can take few seconds...\nWrong PIN\n",
         {"hint: the PIN was empty: -pin takes the one-time PIN from Orvel FMS"}},
        // A PIN that was given and refused: nothing to say about an empty one.
        {"InitWithAWrongPin",
         {"init", "-pin", "123456"},
         {{"ORVEL_HOST_OVERRIDE", service}},
         false,
         255,
         "Authenticating, it can take few seconds...\nWrong PIN\n",
         {}},
        {"SiteThatDoesNotResolve",
         {"init", "-pin", "1", "-site", "stagin"},
         {{"ORVEL_HOST_OVERRIDE", noHost}},
         false,
         255,
         notResolved,
         {"hint: -site takes the prefix of the service host (https://<site>." + kDomain +
          "); check it, or run orvel doctor"}},
        {"SiteWithTheWholeHost",
         {"init", "-pin", "1", "-site", "staging." + kDomain},
         {{"ORVEL_HOST_OVERRIDE", noHost}},
         false,
         255,
         notResolved,
         {"hint: -site takes only the prefix of the service host: -site staging"}},
        {"FormatItDoesNotTake",
         {"pull-schedules", "-format", "xml"},
         {},
         true,
         255,
         "invalid format xml\n",
         {"hint: -format takes json or smach"}},
        {"FormatBeforeInit",
         {"pull-schedules", "-format", "xml"},
         {},
         false,
         255,
         "invalid format xml\n",
         {"hint: -format takes json or smach"}},
        {"ModeItDoesNotTake",
         {"maps", "-mode", "sideways"},
         {},
         true,
         255,
         "unknown mode sideways\n",
         {"hint: -mode takes up or down"}},
        {"DownloadWithoutPath",
         {"maps", "-mode", "down"},
         {},
         true,
         255,
         "path cannot be empty\n",
         {"hint: -path names, with -mode up, the map description to upload (map.yaml); with -mode "
          "down, a YAML file only checked to exist and read (the agent configuration, or "
          "~/.orvel/cfg.yaml)"}},
        {"BooleanValueAfterASpace",
         {"setup", "-http", "false", "-sim"},
         {},
         false,
         255,
         kSetupStart + "error retrieving system - " + openFailed,
         {"warning: the words from \"false\" on were ignored: a boolean option takes a value only "
          "after \"=\" (-http=false)",
          kNotEnrolled}},
        {"BooleanValueAfterASpaceAtTheEnd",
         {"pull-schedules", "-format", "smach", "-log", "0"},
         {},
         false,
         255,
         openFailed,
         {"warning: the words from \"0\" on were ignored: a boolean option takes a value only "
          "after "
          "\"=\" (-log=0)",
          kNotEnrolled}},
        // A word after a boolean that is no boolean spelling is not taken for its value.
        {"OtherWordAfterABoolean",
         {"pull-schedules", "-log", "smach"},
         {},
         false,
         255,
         openFailed,
         {kNotEnrolled}},
        {"HelpWithNoService",
         {"help"},
         {{"ORVEL_HOST_OVERRIDE", down}},
         false,
         255,
         notReached("help"),
         {"hint: the built-in help is orvel help -h (any command takes -h) and man orvel"}},
        {"LegalWithNoService",
         {"legal"},
         {{"ORVEL_HOST_OVERRIDE", down}},
         false,
         255,
         notReached("legal"),
         {"hint: the built-in help is orvel help -h (any command takes -h) and man orvel"}},
        // Successes and the messages that already say it all stay as they were.
        {"AMistakeWithNothingToAdd", {"init", "-pin"}, {}, false, 2, "", {}},
    };
  }

  FakeService service_;
  RefusingPort refusing_;
  FakeHome enrolledHome_;
};

TEST_F(Hints, OneLineOnStandardErrorThroughAPipe) {
  for (const HintCase& c : cases()) {
    SCOPED_TRACE(c.name);
    FakeHome fresh;
    const FakeHome& home = c.enrolled ? enrolledHome_ : fresh;
    RunResult r = runOrvel(home, c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(withoutTimes(r.out), withHome(c.out, home.home()));
    EXPECT_EQ(addedLines(splitLines(r.err)), c.added) << r.err;
  }
}

TEST_F(Hints, OneLineOnATerminal) {
  for (const HintCase& c : cases()) {
    SCOPED_TRACE(c.name);
    FakeHome fresh;
    const FakeHome& home = c.enrolled ? enrolledHome_ : fresh;
    TerminalRun r = runOrvelOnTerminal(home, c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(withoutTimes(r.out), withHome(c.out, home.home()));
    EXPECT_EQ(addedLines(renderTerminal(r.terminal)), c.added) << r.terminal;
  }
}

// Under -json the hint is the object's "hint" and the line on standard error; an object of a run
// with nothing to add has no "hint" at all.
TEST_F(Hints, TheObjectCarriesTheHint) {
  struct Case {
    std::vector<std::string> args;
    std::string hint;  // empty: no "hint" key
  };
  const Case cases[] = {
      {{"pul-schedules", "-json"}, "did you mean pull-schedules?"},
      {{"pull-schedules", "-json", "-format", "xml"}, "-format takes json or smach"},
      {{"verify", "-json"}, "this machine is not enrolled: orvel init -pin <PIN from Orvel FMS>"},
      {{"init", "-json", "-pin", "1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FakeHome home;
    RunResult r = runOrvel(home, c.args, {{"ORVEL_HOST_OVERRIDE", service_.url()}});
    EXPECT_EQ(r.status, 255);
    ASSERT_EQ(splitLines(r.out).size(), 1u) << r.out;
    const auto object = nlohmann::json::parse(r.out);
    EXPECT_EQ(object.contains("hint"), !c.hint.empty()) << r.out;
    if (!c.hint.empty()) {
      EXPECT_EQ(object["hint"], c.hint);
      EXPECT_EQ(addedLines(splitLines(r.err)), std::vector<std::string>{"hint: " + c.hint});
    } else {
      EXPECT_EQ(addedLines(splitLines(r.err)), std::vector<std::string>{});
    }
  }
}

}  // namespace hint_table
}  // namespace
}  // namespace orvel::testing
