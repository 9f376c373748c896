/*
 * Checks how the configuration writers turn a fleet into YAML files and what they echo while doing
 * so. The helpers build fleets from a golden record or by hand, a writer runs against a temporary
 * directory, and the test compares file text, file mode, directory listing and captured console
 * output. Successful writes are held against golden files, while failures have to leave earlier
 * files untouched and no strays behind. Tests that change the umask or the working directory alter
 * state of the whole process, so they restore it before they end.
 */
#include "setup/writers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "codec/json.hpp"
#include "codec/yaml.hpp"
#include "support/golden.hpp"
#include "support/process.hpp"
#include "support/process_state.hpp"
#include "support/secrets.hpp"

namespace orvel::setup {
namespace {

// The change list of a plain run: every write goes to disk.
base::ChangeList& plainRun() {
  // One list serves all the tests that call this, so it gathers entries across them and says
  // nothing about a single test.
  static base::ChangeList changes(false);
  return changes;
}

using models::Configuration;
using models::MIRConfiguration;
using models::Vehicle;
using testing::expectGolden;
using testing::expectYamlReadsBackAsJson;
using testing::fileExists;
using ::testing::HasSubstr;
using testing::listDir;
using testing::modeOf;
using testing::occurrences;
using testing::readGolden;
using testing::readText;
using testing::ScopedUmask;
using testing::StdoutCapture;
using testing::TempDir;
using testing::writeText;

// Parsed anew on each call, so callers may change the result freely. A read error is recorded with
// EXPECT because ASSERT cannot be used in a function that returns a value.
Configuration fullFleet() {
  Configuration conf;
  EXPECT_TRUE(codec::readJson(readGolden("records/full.input.json"), conf).ok());
  return conf;
}

Configuration fleetWithVehicles(const std::vector<std::string>& ids) {
  Configuration conf = fullFleet();
  // A copy, not a reference: the clear() below destroys the element it comes from.
  const Vehicle model = conf.Vehicles->front();
  conf.Vehicles->clear();
  for (const std::string& id : ids) {
    Vehicle v = model;
    v.UUID = id;
    // Tokens differ by vehicle, so a piece holding the wrong vehicle's data shows up. Identifier
    // "b" gives "token-of-b".
    v.Token = "token-of-" + id;
    conf.Vehicles->push_back(v);
  }
  return conf;
}

// Built by hand and without influx details; the two absent values at the end of the vehicle
// exercise its optional fields.
MIRConfiguration mirFleet() {
  MIRConfiguration mir;
  mir.UUID = "f-mir";
  mir.Fleet = "mir";
  mir.IntegrationType = "MIR";
  mir.MIRVehicles = std::vector<models::MiRVehicle>{
      {"m-1", "tok-m1", "192.168.1.20", "distributor", "s3cret pass", std::nullopt, std::nullopt}};
  return mir;
}

TEST(YamlFileName, AppendsTheSuffixUnlessAlreadyThere) {
  // The suffix is matched with its dot and by case: "yaml" lacks the dot and becomes "yaml.yaml",
  // and "config.YAML" gets a second ending. It counts only at the very end, so "config.yaml.bak"
  // is extended too. A name that is nothing but ".yaml" stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"config", "config.yaml"},
      {"config.yaml", "config.yaml"},
      {"yaml", "yaml.yaml"},
      {".yaml", ".yaml"},
      {"config.YAML", "config.YAML.yaml"},
      {"config.yml", "config.yml.yaml"},
      {"config.yaml.bak", "config.yaml.bak.yaml"},
      {"", ".yaml"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(yamlFileName(in), out) << in;
}

TEST(DumpSingle, EchoesRedactedAndWritesRealValues) {
  TempDir dir;
  ScopedUmask umask(0);  // the files are private whatever the umask lets through
  const Configuration conf = fullFleet();
  StdoutCapture out;
  // The trailing slash must not upset the file path, yet the echo shows the directory exactly as
  // it was passed in.
  ASSERT_TRUE(dumpSingle(dir.path() + "/", conf, "config", plainRun()).ok());
  std::string console = out.take();

  const std::string file = dir / "config.yaml";
  EXPECT_EQ(readText(file), readGolden("records/full.yaml"));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"config.yaml"});

  // The directory varies per run; the rest of the echo is fixed.
  const std::string shownPath = "ConfigPath: " + dir.path() + "/\n";
  // Fatal on purpose: if the line were absent, find() would return npos and replace() would throw.
  ASSERT_THAT(console, HasSubstr(shownPath));
  console.replace(console.find(shownPath), shownPath.size(), "ConfigPath: DIR/\n");
  expectGolden("writers/dump_single.out", console);
}

TEST(DumpSingle, ReplacedFileKeepsItsModeAndLosesItsOldContent) {
  TempDir dir;
  const std::string file = dir / "agent.yaml";
  // A run of '#' is a YAML comment, so leftovers from the old file would still parse. Comparing
  // the exact text catches them.
  writeText(file, std::string(10000, '#'));
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  StdoutCapture out;
  ASSERT_TRUE(dumpSingle(dir.path(), fullFleet(), "agent.yaml", plainRun()).ok());
  EXPECT_EQ(readText(file), readGolden("records/full.yaml"));
  // An existing file keeps its 0640; the private 0600 applies to newly created files.
  EXPECT_EQ(modeOf(file), 0640u);
}

TEST(DumpSingle, EmptyDirectoryMeansTheCurrentOne) {
  TempDir dir;
  // The working directory belongs to the whole process, so it is remembered here and restored
  // before the outcome is asserted. An ASSERT on the status any earlier could return and leave
  // later tests in the temporary directory.
  const std::string previous = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // Declared outside the block so that it outlives the capture, which ends with the block.
  Status st;
  {
    StdoutCapture out;
    st = dumpSingle("", fullFleet(), "config", plainRun());
  }
  ASSERT_EQ(::chdir(previous.c_str()), 0);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(fileExists(dir / "config.yaml"));
}

TEST(DumpSingle, CreationFailureHasNoCauseAndComesAfterTheEcho) {
  TempDir dir;
  // A directory under the target's own name makes creation fail even though its parent is
  // writable.
  ASSERT_EQ(::mkdir((dir / "config.yaml").c_str(), 0755), 0);
  writeText(dir / "plain", "a file, not a directory");
  struct Case {
    const char* name;
    std::string configPath;
  };
  // Three different causes must give the very same message, with no system text added. The echo is
  // expected in each case, so it is printed before the file is created.
  const Case cases[] = {
      {"missing directory", dir / "missing"},
      {"target is a directory", dir.path()},
      {"directory is a file", dir / "plain"},
  };
  for (const Case& c : cases) {
    StdoutCapture out;
    const Status st = dumpSingle(c.configPath, fullFleet(), "config", plainRun());
    const std::string console = out.take();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), "error creating configuration file") << c.name;
    EXPECT_THAT(console, HasSubstr("YAML CONTENT:\n")) << c.name;
  }
  EXPECT_EQ(listDir(dir.path()), (std::set<std::string>{"config.yaml", "plain"}));
}

// Root may write anywhere, so the write happens as an unprivileged user when the tests run as root.
TEST(DumpSingle, UnwritableDirectory) {
  TempDir dir;
  // Read and search permission without write: the directory can still be listed, but no file can
  // be created in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const std::string message = testing::inChild([&] {
    // The group is given up first, because after setuid() the process would no longer have the
    // right to change it. Neither step can be undone, which is why this runs inside inChild.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return std::string("cannot drop privileges");
    }
    const Status st = dumpSingle(dir.path(), fullFleet(), "config", plainRun());
    return st.ok() ? std::string("ok") : st.error().message();
  });
  EXPECT_EQ(message, "error creating configuration file");
  EXPECT_TRUE(listDir(dir.path()).empty());
}

// A failed write (here: the file may not grow past 100 bytes) leaves the earlier file as it was.
TEST(Writers, FailedWriteKeepsTheEarlierFile) {
  // Holding the writers as functions of the directory lets one loop make the same demands of all
  // three.
  struct Case {
    const char* name;
    std::function<Status(const std::string&)> write;
  };
  const Case cases[] = {
      {"single",
       [](const std::string& dir) { return dumpSingle(dir, fullFleet(), "config", plainRun()); }},
      {"split",
       [](const std::string& dir) {
         // Reduced to a single vehicle so that exactly one file is attempted. Base name "config-x"
         // and identifier "x" join to "config-x-x.yaml", the path the loop prepares for this case.
         Configuration conf = fullFleet();
         conf.Vehicles->resize(1);
         conf.Vehicles->front().UUID = "x";
         return dumpSplit(dir, conf, "config-x", plainRun());
       }},
      {"mir",
       [](const std::string& dir) { return dumpSingleMIR(dir, mirFleet(), "config", plainRun()); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string file =
        c.name == std::string("split") ? dir / "config-x-x.yaml" : dir / "config.yaml";
    writeText(file, "earlier: true\n");
    // The documents have to be longer than 100 bytes for the limit to be hit. If one were not, the
    // callback would return "ok" and the prefix check would fail.
    const std::string message = testing::withFileSizeLimit(100, [&] {
      const Status st = c.write(dir.path());
      return st.ok() ? std::string("ok") : st.error().message();
    });
    EXPECT_THAT(message, ::testing::StartsWith("error writing data to file - ")) << c.name;
    EXPECT_THAT(message, HasSubstr("File too large")) << c.name;
    EXPECT_EQ(readText(file), "earlier: true\n") << c.name;
    // One entry means that the partly written data was not left under another name.
    EXPECT_EQ(listDir(dir.path()).size(), 1u) << c.name;
  }
}

TEST(DumpSplit, OneFilePerVehicleInOrder) {
  TempDir dir;
  ScopedUmask umask(0);
  const Configuration conf = fleetWithVehicles({"a", "b", "c"});
  StdoutCapture out;
  ASSERT_TRUE(dumpSplit(dir.path(), conf, "config", plainRun()).ok());
  const std::string console = out.take();

  EXPECT_EQ(listDir(dir.path()),
            (std::set<std::string>{"config-a.yaml", "config-b.yaml", "config-c.yaml"}));
  // What an agent reads from each piece: the fleet of the reviewed golden record with only its
  // own vehicle, and neither the fleet's influx details, variables nor integration type.
  const nlohmann::json full = nlohmann::json::parse(readGolden("records/full.json"));
  std::vector<testing::YamlReadBack> readBacks;
  for (const std::string id : {"a", "b", "c"}) {
    const std::string name = "config-" + id + ".yaml";
    const std::string text = readText(dir / name);
    expectGolden("writers/split/" + name, text);
    EXPECT_EQ(modeOf(dir / name), 0600u);
    // fleetWithVehicles() clones the first vehicle of the same record, so the expected vehicle is
    // that one with its uuid and token replaced.
    nlohmann::json vehicle = full["vehicles"][0];
    vehicle["uuid"] = id;
    vehicle["token"] = "token-of-" + id;
    // Shared fleet fields are copied, while the ones a piece must not carry are spelled out in
    // their empty form: null influx values, null variables and an empty integration type.
    const nlohmann::json piece = {
        {"uuid", full["uuid"]},       {"fleet", full["fleet"]},
        {"topics", full["topics"]},   {"vehicles", nlohmann::json::array({vehicle})},
        {"mqtt_id", full["mqtt_id"]}, {"influx_details", {{"token", nullptr}, {"host", nullptr}}},
        {"variables", nullptr},       {"integration_type", ""}};
    readBacks.push_back({name, piece.dump(), text});
  }
  // The pieces are gathered in the loop and handed over together, so one call reads all three
  // back.
  expectYamlReadsBackAsJson(readBacks);

  // Each piece is echoed like a single file, in vehicle order, without an integration type.
  size_t at = 0;
  for (const char* id : {"a", "b", "c"}) {
    const std::string line = std::string("Filename: config-") + id + ".yaml\n";
    // Searching from the end of the previous match makes the order count: if b were echoed before
    // a, the search for b would start behind it and fail.
    const size_t found = console.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    // 28 is the length of the expected line including its newline, so the integration type must
    // follow directly after the file name.
    EXPECT_EQ(console.compare(found + line.size(), 28, "IntegrationType in conf: \"\"\n"), 0);
    at = found + line.size();
  }
}

TEST(DumpSplit, IdentifierEndingInYamlGetsNoSecondSuffix) {
  TempDir dir;
  StdoutCapture out;
  // The suffix rule applies to the joined name: "config-alpha.yaml" already ends in ".yaml" and
  // stays as it is.
  ASSERT_TRUE(dumpSplit(dir.path(), fleetWithVehicles({"alpha.yaml"}), "config", plainRun()).ok());
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"config-alpha.yaml"});
}

TEST(DumpSplit, RefusesIdentifiersThatAreNoPlainFileName) {
  // The identifier is judged by itself, not by the name it would form: "." would give
  // "config-..yaml", which a file system accepts, and is refused all the same. The explicit length
  // 4 keeps the text after the embedded NUL.
  const std::string badIds[] = {"", ".", "..", "a/b", "/abs", "../up", "x/",
                                std::string("n\0ul", 4),
                                // Control characters make names that no operator can see or type.
                                "line\nbreak", "\x1b[2J", "del\x7f", "tab\t", "\x1f"};
  for (const std::string& bad : badIds) {
    TempDir dir;
    // Writing one level down leaves the parent otherwise empty, so a path that climbed out through
    // ".." would show in its listing.
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    StdoutCapture out;
    const Status st =
        dumpSplit(dir / "sub", fleetWithVehicles({"first", bad, "third"}), "config", plainRun());
    const std::string console = out.take();
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().message(),
              "vehicle identifier " + base::quote(bad) + " cannot be used in a file name");
    // The vehicle before the bad one has been written and stays; "third" is never reached.
    EXPECT_EQ(listDir(dir / "sub"), std::set<std::string>{"config-first.yaml"}) << bad;
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"sub"}) << bad;
    // The first piece is echoed; nothing at all is echoed for the refused piece.
    EXPECT_THAT(console, HasSubstr("Filename: config-first.yaml\n")) << bad;
    EXPECT_EQ(occurrences(console, "WRITING CONFIG FILE"), 1u) << console;
  }
}

TEST(DumpSplit, StopsAtTheFirstFailedFile) {
  TempDir dir;
  // The directory in the way makes the second vehicle's file fail. The file for a is kept, and c
  // is not attempted, so a failed split leaves its earlier pieces behind.
  ASSERT_EQ(::mkdir((dir / "config-b.yaml").c_str(), 0755), 0);
  StdoutCapture out;
  const Status st = dumpSplit(dir.path(), fleetWithVehicles({"a", "b", "c"}), "config", plainRun());
  out.take();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "error creating configuration file");
  EXPECT_EQ(listDir(dir.path()), (std::set<std::string>{"config-a.yaml", "config-b.yaml"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "config-b.yaml"));
}

TEST(DumpSplit, FleetWithoutVehiclesWritesAndPrintsNothing) {
  // No vehicle list and an empty list are different states of the optional field: reset() gives
  // the first and emplace() the second. Both count as success with nothing to do.
  Configuration absent = fullFleet();
  absent.Vehicles.reset();
  Configuration empty = fullFleet();
  empty.Vehicles.emplace();
  for (const Configuration& conf : {absent, empty}) {
    TempDir dir;
    StdoutCapture out;
    EXPECT_TRUE(dumpSplit(dir.path(), conf, "config", plainRun()).ok());
    EXPECT_EQ(out.take(), "");
    EXPECT_TRUE(listDir(dir.path()).empty());
  }
}

TEST(DumpSingleMir, PrintsOnlyTheBannerAndWritesPrivately) {
  TempDir dir;
  ScopedUmask umask(0);
  const MIRConfiguration mir = mirFleet();
  StdoutCapture out;
  ASSERT_TRUE(dumpSingleMIR(dir.path(), mir, "config", plainRun()).ok());
  // The capture has to equal the banner exactly, so neither the document nor the robot password in
  // it is echoed, unlike dumpSingle, which prints a redacted copy.
  EXPECT_EQ(out.take(), "========== WRITING MIR CONFIG ==========\n");
  const std::string file = dir / "config.yaml";
  expectGolden("writers/mir_config.yaml", readText(file));
  // The umask is cleared above, so the private mode comes from the writer itself.
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(DumpSingleMir, CreationFailureCarriesItsCause) {
  TempDir dir;
  StdoutCapture out;
  const Status st = dumpSingleMIR(dir / "missing", mirFleet(), "config.yaml", plainRun());
  EXPECT_EQ(out.take(), "========== WRITING MIR CONFIG ==========\n");
  ASSERT_FALSE(st.ok());
  // The cause follows the message here, whereas dumpSingle reports the same failure without one.
  // The banner is out by then, as it is printed before the file is created.
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("error creating configuration file - "));
  EXPECT_THAT(st.error().message(), HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace orvel::setup
