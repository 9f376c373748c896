// Progress lines as a person at a terminal sees them: map transfers throttled by the service and
// the clone of the agent repository, each run once with standard error on a pseudo-terminal and
// once in pipes. Standard output is the same either way; pipes get no progress at all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>

#include "setup_world.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/git_server.hpp"
#include "support/process.hpp"
#include "support/samples.hpp"
#include "support/terminal.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built tool and reads what reached the terminal in two ways: drawn() and percentages()
// take the raw stream apart to follow each redraw, while renderTerminal() gives the screen as it
// stands at the end. The MapsProgress tests share a fixture with an enrolled home, a scripted
// service and a work directory; they call serveImage() before a run so that a download has an
// image to fetch, and options() builds the command line for either direction. The clone test
// stands apart, with a Git server and two separate workspaces.
constexpr size_t kImageSize = size_t{4} << 20;
constexpr int kBytesPerSecond = 2 << 20;  // about two seconds a transfer

// The texts drawn on the terminal, one per carriage return or line end.
std::vector<std::string> drawn(const std::string& terminal) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : terminal) {
    if (c == '\r' || c == '\n') {
      // Empty pieces are dropped, so a "\r\n" pair counts as one end: "\r10%\r20%\r\n" gives "10%"
      // and "20%".
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  // Text after the last line end still counts as drawn, so an unfinished line is not lost to the
  // checks.
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

// The text without its escape sequences.
std::string visible(const std::string& text) {
  static const std::regex escape("\x1b\\[[0-9;]*[A-Za-z]");
  return std::regex_replace(text, escape, "");
}

// Takes the first percentage of each drawn piece, in drawing order; a piece without one adds
// nothing, so the result can be shorter than drawn()'s.
std::vector<int> percentages(const std::string& terminal) {
  static const std::regex percent(R"((\d+)%)");
  std::vector<int> found;
  for (const std::string& piece : drawn(terminal)) {
    std::smatch m;
    if (std::regex_search(piece, m, percent)) found.push_back(std::stoi(m[1]));
  }
  return found;
}

// GoogleTest builds a new fixture for each test, so files and scripted answers last through the
// runs of one test but not into the next.
class MapsProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    enrol(home_, service_.url(), {.token = "tok-progress"});
    writeText(work_ / "map.yaml", mapDescription("floor-1.pgm"));
    writeText(work_ / "floor-1.pgm", image_);
    writeText(work_ / "orvel.yaml", "fleet: demo\n");
    fs::create_directory(work_ / "maps");
    // The details answer is encrypted for the public half of the test key pair, so the tool needs
    // the matching private key to read the image directory and version.
    auto key = models::parsePublicKeyPem(testKeys().publicPem);
    service_.on("GET", "/t/details/",
                Scripted{.body = *models::encryptEnvelope(
                             *key, R"({"image_dir":"maps/","resolution":"0.05",)"
                                   R"("origin":["1","2","0"],"version":"3"})")});
    service_.on("PATCH", "/t/details/", Scripted{.body = "ok"});
    service_.on("POST", "/t/upload/", Scripted{.body = "ok"});
    service_.setBodyLimit(1024);
  }

  RunOptions options(const std::string& mode, std::map<std::string, std::string> env) const {
    RunOptions o;
    // The paths are relative and resolve against the work directory set as cwd below; any mode but
    // "up" gets orvel.yaml.
    o.args = {"maps", "-mode=" + mode, mode == "up" ? "-path=map.yaml" : "-path=orvel.yaml"};
    o.env = home_.env();
    // Applied after the home's own environment, so a test's value wins where both set the same
    // name.
    for (auto& [name, value] : env) o.env[name] = value;
    o.cwd = work_.path();
    return o;
  }

  // Serves the image download (throttled unless told otherwise), and makes the next run download
  // it again.
  void serveImage(bool cut, int bytesPerSecond = kBytesPerSecond) {
    service_.on("GET", "/t/gen.pgm",
                Scripted{.body = image_, .cutBody = cut, .bytesPerSecond = bytesPerSecond});
    // Removing a file that is not there is no error, so this also works before the first download.
    fs::remove(work_ / "maps/orvel_map_gen.yaml");
  }

  FakeService service_;
  FakeHome home_;
  TempDir work_;
  const std::string image_ = imageBytes(kImageSize);
};

TEST_F(MapsProgress, TransfersDrawARisingLineOnTheTerminalAndNothingInAPipe) {
  struct Case {
    std::string mode;
    std::string label;
    std::string out;
  };
  const Case cases[] = {{"up", "floor-1.pgm", "Map uploaded successfully\n"},
                        {"down", "orvel_map_gen.pgm", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // This slows the upload, which the service reads; the download is slowed by the rate that
    // serveImage() scripts.
    service_.setReadRate(kBytesPerSecond);
    serveImage(false);
    const auto start = std::chrono::steady_clock::now();
    TerminalRun onTerminal =
        runOnTerminal(ORVEL_BINARY, options(c.mode, {{"TERM", "xterm"}}), {.columns = 72});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Without a second reset the run in pipes could find the map already there, and its silence
    // would prove nothing about progress.
    serveImage(false);
    RunResult inPipe = runProgram(ORVEL_BINARY, options(c.mode, {{"TERM", "xterm"}}));

    EXPECT_EQ(onTerminal.status, 0) << onTerminal.out;
    EXPECT_EQ(inPipe.status, 0) << inPipe.out;
    EXPECT_EQ(onTerminal.out, c.out);
    EXPECT_EQ(onTerminal.out, inPipe.out);
    EXPECT_EQ(inPipe.err, "");
    if (c.mode == "down") {
      EXPECT_EQ(readText(work_ / "maps/orvel_map_gen.pgm"), image_);
    }

    const std::vector<int> seen = percentages(onTerminal.terminal);
    // Stops here when nothing was drawn, because back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty()) << onTerminal.terminal;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << onTerminal.terminal;
    EXPECT_EQ(seen.back(), 100);
    // A set, so redraws at the same percentage count once: 30, 30, 100 leaves only {30} and fails,
    // while 30, 60, 100 passes. A line that jumps straight to 100 would satisfy the order check
    // above.
    std::set<int> partial;
    for (int p : seen) {
      if (p < 100) partial.insert(p);
    }
    EXPECT_GE(partial.size(), 2u) << onTerminal.terminal;
    // Finished with a line end; every line fits the 72 columns with the last one free.
    EXPECT_TRUE(onTerminal.terminal.ends_with("\r\n")) << onTerminal.terminal;
    const std::vector<std::string> pieces = drawn(onTerminal.terminal);
    for (const std::string& piece : pieces) {
      // Escape sequences are stripped first because they take no columns. size() counts bytes,
      // which equals columns only while the line is ASCII.
      EXPECT_LE(visible(piece).size(), 71u) << piece;
      EXPECT_THAT(piece, HasSubstr(c.label));
    }
    // Both figures follow from kImageSize, so changing that constant means changing this text.
    EXPECT_THAT(pieces.back(), HasSubstr("4.0 MiB / 4.0 MiB"));
    // At most ten redraws a second, and the final one.
    EXPECT_LE(static_cast<double>(pieces.size()), seconds * 10 + 2) << seconds;
  }
}

TEST_F(MapsProgress, NothingIsDrawnUnlessSomeoneWatches) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
  };
  // The first case adds nothing to the home's environment, while the second sets TERM to an empty
  // value; both must count as no terminal to draw on.
  const Case cases[] = {
      {"no TERM", {}}, {"empty TERM", {{"TERM", ""}}}, {"dumb terminal", {{"TERM", "dumb"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string mode : {"up", "down"}) {
      serveImage(false, 0);
      TerminalRun run = runOnTerminal(ORVEL_BINARY, options(mode, c.env));
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(run.terminal, "");
    }
  }
}

TEST_F(MapsProgress, ACutDownloadLeavesTheErrorAtTheLeftMargin) {
  serveImage(true);
  TerminalOptions both;
  // Puts standard output on the same terminal, so the error message and the progress line meet on
  // one screen.
  both.outputToo = true;
  TerminalRun run = runOnTerminal(ORVEL_BINARY, options("down", {{"TERM", "xterm"}}), both);
  EXPECT_EQ(run.status, 255);
  // Shows that progress was drawn before the cut; otherwise its absence from the final screen
  // would mean nothing.
  ASSERT_FALSE(percentages(run.terminal).empty()) << run.terminal;
  const std::vector<std::string> screen = renderTerminal(run.terminal);
  ASSERT_FALSE(screen.empty());
  const std::string prefix =
      "error executing map command - error retrieving map image - error executing request - "
      "Get \"" +
      service_.url() + "/t/gen.pgm\": ";
  // rfind with position 0 tests for a prefix only, so the reason that follows the address is left
  // open, but nothing may stand before the message.
  EXPECT_EQ(screen.back().rfind(prefix, 0), 0u) << run.terminal;
  for (const std::string& line : screen) EXPECT_THAT(line, Not(HasSubstr("%")));
}

// The clone of the agent repository shows its phases; the update of an existing clone does not.
TEST(CloneProgress, TheCloneDrawsItsPhasesTheUpdateStaysSilent) {
  RepoStore store;
  store.create("public/ros/orvel-agent-ros1.git");
  GitServer server(store.root(), {.requireAuth = false});
  // Two workspaces, so that both runs are first clones; a second run in the same one would be an
  // update.
  SetupWorld onTerminal("ROS");
  SetupWorld inPipe("ROS");
  for (const SetupWorld* world : {&onTerminal, &inPipe}) world->mirrorCodeHost(server.url(""));

  TerminalRun cloned =
      runOnTerminal(ORVEL_BINARY, onTerminal.options({}, {{"TERM", "xterm"}}), {.columns = 100});
  RunResult piped = runProgram(ORVEL_BINARY, inPipe.options({}, {{"TERM", "xterm"}}));
  ASSERT_EQ(cloned.status, 0) << cloned.out;
  ASSERT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(piped.err, "");

  const std::vector<std::string> screen = renderTerminal(cloned.terminal);
  // One screen line per phase, however often each was redrawn. The assertion also guards the two
  // indexed reads below.
  ASSERT_EQ(screen.size(), 2u) << cloned.terminal;
  EXPECT_THAT(screen[0], ::testing::StartsWith("Receiving objects  100% (3/3)"));
  // The size is in plain bytes: "250 B" matches, "1.2 KiB" does not.
  EXPECT_THAT(screen[0], HasSubstr(" B"));
  EXPECT_EQ(screen[1], "Checking out files  100% (1/1)");
  EXPECT_TRUE(cloned.terminal.ends_with("\r\n"));

  // Standard output is what the run in pipes printed, the workspaces and addresses aside.
  auto normalised = [](std::string text, const SetupWorld& world) {
    for (const std::string& path : {world.work.path(), world.home.root(), world.service.url()}) {
      // The search resumes at the replacement, so every occurrence is replaced: with the path
      // "/tmp/a", "/tmp/a/x /tmp/a/y" becomes "<dir>/x <dir>/y".
      for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at)) {
        text.replace(at, path.size(), "<dir>");
      }
    }
    return text;
  };
  EXPECT_EQ(normalised(cloned.out, onTerminal), normalised(piped.out, inPipe));
  // Equal outputs could both be empty, so this pins that the clone was reported; the text is
  // matched letter for letter.
  EXPECT_THAT(cloned.out, HasSubstr("Repositary cloned to"));

  // Gives the update a new commit to fetch, so that its silence is not merely that of having
  // nothing to do.
  store.commit("public/ros/orvel-agent-ros1.git", {.message = "Next\n", .content = "next\n"});
  TerminalRun updated = runOnTerminal(ORVEL_BINARY, onTerminal.options({}, {{"TERM", "xterm"}}));
  ASSERT_EQ(updated.status, 0) << updated.out;
  EXPECT_THAT(updated.out, HasSubstr("Repo updated at "));
  EXPECT_EQ(updated.terminal, "");
}

}  // namespace
}  // namespace orvel::testing
