// The command front end as a user meets it: exit statuses, messages and the usage list.

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace orvel::testing {
namespace {

// Runs the tool with missing, mistyped or help-only arguments and compares exit status, standard
// output and standard error in full. The usage list is kept with placeholders that expectedUsage
// fills from the build's settings, and the test puts the result wherever a case says USAGE. The
// table also pins the order of the checks: options are parsed before the command name is looked
// up, so a bad option after an unknown command is reported as the option's fault.
const char* kUsage = R"(Usage of ORVEL:
  -dry-run
    	show what would change (files with their diffs, posts) and change nothing
  -format string
    	data format for saving task schedule (default "json")
  -http
    	use HTTP instead of SSH (default true)
  -json
    	print one JSON object with the result; other output goes to standard error
  -log
    	log all the errors to the screen
  -mode string
    	Map command mode [UP/DOWN]
  -path string
    	Path to map.yaml file or orvel.config.yaml (up)
  -pin string
    	PIN from ORVEL FMS
  -sim
    	simulation mode
  -site string
    	the prefix of *.DOMAIN to target app (default "app")
  -skip_tls
    	skip TLS
  -split
    	split configuration files per user
)";

std::string expectedUsage() {
  std::string usage = kUsage;
  // Only the first match is replaced: "Usage of ORVEL:" changes, while "PIN from ORVEL FMS"
  // further down stays.
  usage.replace(usage.find("ORVEL"), 5, ORVEL_BINARY);
  usage.replace(usage.find("DOMAIN"), 6, ORVEL_SERVICE_DOMAIN);
  return usage;
}

// The hints are compared word for word, so a command added to the tool's list has to be added here
// in the same place.
const std::string kFrontCommands =
    "commands: help, legal, init, verify, setup, maps, pull-schedules, doctor, version";
const std::string kFrontWhereHelpIs =
    "a command's options: orvel <command> -h; the manual: man orvel";
// The hints that follow the messages; hints_test.cpp has the rest of them.
const std::string kUsageHint =
    "hint: usage: orvel <command> [options]; " + kFrontCommands + "; " + kFrontWhereHelpIs + "\n";
// Expected when the first word starts with a dash. Unlike the other two hints, it does not say
// where help is found.
const std::string kCommandFirstHint =
    "hint: the command comes first, then its options: usage: orvel <command> [options]; " +
    kFrontCommands + "\n";
const std::string kListHint = "hint: " + kFrontCommands + "; " + kFrontWhereHelpIs + "\n";

struct FrontCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;  // "USAGE" stands for the usage list
};

TEST(FrontEnd, StatusesAndMessages) {
  // The status tells the failures apart: 1 for no command, 2 for a bad option, 255 for an unknown
  // command. Asking for help gives 0, yet the list still goes to standard error.
  const FrontCase cases[] = {
      {{}, 1, "No application passed set\n", kUsageHint},
      {{"-site", "staging", "init"}, 255, "Invalid command -site\n", kCommandFirstHint},
      {{"-h"}, 255, "Invalid command -h\n", kCommandFirstHint},
      {{"help", "-h"}, 0, "", "USAGE"},
      {{"help", "--help"}, 0, "", "USAGE"},
      {{"nosuch", "-bogus"}, 2, "", "flag provided but not defined: -bogus\nUSAGE"},
      {{"nosuch"}, 255, "Invalid command nosuch\n", kListHint},
      {{"Init"}, 255, "Invalid command Init\n", "hint: did you mean init?\n"},
      {{"init", "-pin"}, 2, "", "flag needs an argument: -pin\nUSAGE"},
      {{"init", "-http=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -http: parse error\nUSAGE"},
      {{"init", "---pin=1"}, 2, "", "bad flag syntax: ---pin=1\nUSAGE"},
      {{"init", "-=1"}, 2, "", "bad flag syntax: -=1\nUSAGE"},
      // Parsing stops at the first non-option, so nothing after it is checked.
      {{"nosuch", "extra", "-bogus"}, 255, "Invalid command nosuch\n", kListHint},
      {{"nosuch", "--", "-bogus"}, 255, "Invalid command nosuch\n", kListHint},
      {{"nosuch", "-", "-bogus"}, 255, "Invalid command nosuch\n", kListHint},
  };
  FakeHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runOrvel(home, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    std::string err = c.err;
    // Cases without the placeholder are compared as they stand.
    if (auto pos = err.find("USAGE"); pos != std::string::npos)
      err.replace(pos, 5, expectedUsage());
    EXPECT_EQ(r.err, err);
  }
}

}  // namespace
}  // namespace orvel::testing
