// The version command: its three spellings, the version text derived from the checkout, and
// mistyped words that stay unknown commands.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/process.hpp"

namespace orvel::testing {
namespace {

// The version that CMakeLists.txt declares, read from the file itself.
std::string declaredVersion() {
  const std::string cmake = readText(std::string(ORVEL_SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch m;
  const std::regex project(R"(project\(orvel VERSION ([0-9]+\.[0-9]+\.[0-9]+))");
  if (!std::regex_search(cmake, m, project)) return {};
  return m[1];
}

RunResult git(std::vector<std::string> args) {
  RunOptions options;
  options.args = {"-C", ORVEL_SOURCE_DIR};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = {{"TZ", "UTC"}};
  return runProgram("/usr/bin/git", options);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// What the version text must be, asked of Git directly: the declared version, and for a
// checkout whose HEAD is not tagged v<version> the UTC commit date and short hash.
std::string expectedVersionText() {
  const std::string version = declaredVersion();
  RunResult head = git({"rev-parse", "--verify", "-q", "HEAD"});
  if (head.status != 0) return version;
  RunResult tag = git({"rev-parse", "--verify", "-q", "refs/tags/v" + version + "^{commit}"});
  if (tag.status == 0 && trimmed(tag.out) == trimmed(head.out)) return version;
  RunResult snapshot =
      git({"log", "-1", "--abbrev=7", "--date=format-local:%Y%m%d", "--format=%cd.%h", "HEAD"});
  EXPECT_EQ(snapshot.status, 0) << snapshot.err;
  return version + "+git" + trimmed(snapshot.out);
}

TEST(Version, PrintsTheVersionLineInEachSpelling) {
  const std::string version = declaredVersion();
  ASSERT_FALSE(version.empty());
  std::string line = "orvel " + expectedVersionText();
  if (std::string(ORVEL_SERVICE_DOMAIN) != "orvel-fms.example.com")
    line += " (service domain " + std::string(ORVEL_SERVICE_DOMAIN) + ")";
  line += "\n";
  // The text starts with a digit so that it can serve as a Debian package version.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(orvel [0-9][0-9A-Za-z.+~]*( \(.*\))?\n)")))
      << line;

  FakeHome home;
  const std::vector<std::vector<std::string>> spellings = {
      {"version"},
      {"--version"},
      {"-version"},
      // Arguments after the word are read as options, and parsing stops at a non-option.
      {"version", "-site", "staging"},
      {"--version", "extra", "-bogus"}};
  for (const auto& args : spellings) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = runOrvel(home, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fileExists(home.orvelDir())) << "version must not create ~/.orvel";
}

TEST(Version, OtherWordsStayUnknownCommands) {
  FakeHome home;
  // Standard error has the next step only: the nearest spelling, or where the command goes.
  const std::string commandFirst =
      "hint: the command comes first, then its options: usage: orvel <command> [options]; "
      "commands: help, legal, init, verify, setup, maps, pull-schedules, doctor, version\n";
  const std::pair<std::string, std::string> words[] = {
      {"versio", "hint: did you mean version?\n"},
      {"Version", "hint: did you mean version?\n"},
      {"VERSION", "hint: did you mean version?\n"},
      {"--versio", "hint: did you mean --version?\n"},
      {"---version", "hint: did you mean --version?\n"},
      {"-v", commandFirst},
      {"--v", commandFirst},
      {"versions", "hint: did you mean version?\n"},
      {"version ", "hint: did you mean version?\n"},
  };
  for (const auto& [word, hint] : words) {
    SCOPED_TRACE(word);
    RunResult r = runOrvel(home, {word});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Invalid command " + word + "\n");
    EXPECT_EQ(r.err, hint);
  }
  // Option errors come before the word is looked up, as for every command.
  RunResult bad = runOrvel(home, {"version", "-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -bogus\n", 0), 0u) << bad.err;
}

}  // namespace
}  // namespace orvel::testing
