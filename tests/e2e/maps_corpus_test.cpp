// Real map descriptions from public ROS repositories (tests/fixtures/maps/corpus, MANIFEST.tsv
// says where each comes from), each uploaded to the simulator from an unrelated working directory
// and downloaded again, the downloaded description then checked by the rules by which the ROS map
// servers load one. The checker below reads the files through PyYAML, not through the tool's code.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/simulator.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kMapCorpusDir = std::string(ORVEL_SOURCE_DIR) + "/tests/fixtures/maps/corpus";

struct CorpusEntry {
  std::string description;  // absolute
  std::string origin;       // repository and path, for the messages
};

std::vector<CorpusEntry> corpusEntries() {
  std::vector<CorpusEntry> entries;
  std::ifstream manifest(kMapCorpusDir + "/MANIFEST.tsv");
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    const size_t next = line.find('\t', tab + 1);
    entries.push_back({kMapCorpusDir + "/" + line.substr(0, tab),
                       line.substr(tab + 1, line.find('\t', next + 1) - tab - 1)});
  }
  return entries;
}

// A description as a map server loads it: the keys it requires with values of the right kind, and
// the image taken from the description's directory unless its path is absolute. Fails the test
// with the reason when a map server would refuse it; returns the values and the image's path.
struct MapServerView {
  json values;
  std::string image;
};

MapServerView loadLikeAMapServer(const std::string& description) {
  MapServerView loaded;
  loaded.values = json::parse(yamlAsJson(description));
  const json& v = loaded.values;
  EXPECT_TRUE(v.is_object()) << description;
  if (!v.is_object()) return loaded;
  for (const char* key : {"resolution", "occupied_thresh", "free_thresh"}) {
    EXPECT_TRUE(v.contains(key) && v[key].is_number()) << key << " in " << description;
  }
  EXPECT_TRUE(v.contains("negate") && (v["negate"].is_number_integer() || v["negate"].is_boolean()))
      << "negate in " << description;
  // The ROS 2 map server wants x, y and yaw.
  EXPECT_TRUE(v.contains("origin") && v["origin"].is_array() && v["origin"].size() == 3 &&
              std::all_of(v["origin"].begin(), v["origin"].end(),
                          [](const json& n) { return n.is_number(); }))
      << "origin in " << description;
  // Optional; when present, one of the three words (ROS 1 compares them exactly).
  if (v.contains("mode")) {
    const json& mode = v["mode"];
    EXPECT_TRUE(mode.is_string() && (mode == "trinary" || mode == "scale" || mode == "raw"))
        << "mode " << mode.dump() << " in " << description;
  }
  EXPECT_TRUE(v.contains("image") && v["image"].is_string() &&
              !v["image"].get<std::string>().empty())
      << "image in " << description;
  if (!v.contains("image") || !v["image"].is_string()) return loaded;
  const std::string image = v["image"];
  loaded.image =
      image.starts_with('/') ? image : fs::path(description).parent_path().string() + "/" + image;
  EXPECT_TRUE(fileExists(loaded.image)) << loaded.image << " named by " << description;
  return loaded;
}

float singleOf(const json& n) {
  return n.is_boolean() ? static_cast<float>(n.get<bool>()) : static_cast<float>(n.get<double>());
}

// The downloaded description holds the values of the uploaded one, read at single precision.
void expectSameMap(const json& uploaded, const json& downloaded, const std::string& origin) {
  for (const char* key : {"resolution", "occupied_thresh", "free_thresh", "negate"}) {
    EXPECT_EQ(singleOf(uploaded[key]), singleOf(downloaded[key])) << key << " of " << origin;
  }
  ASSERT_EQ(uploaded["origin"].size(), downloaded["origin"].size()) << origin;
  for (size_t i = 0; i < uploaded["origin"].size(); ++i) {
    EXPECT_EQ(singleOf(uploaded["origin"][i]), singleOf(downloaded["origin"][i])) << origin;
  }
  EXPECT_EQ(uploaded.value("mode", "trinary"), downloaded.value("mode", "trinary")) << origin;
}

TEST(MapsCorpus, RealDescriptionsGoUpFromAnywhereAndComeDownLoadable) {
  const std::vector<CorpusEntry> entries = corpusEntries();
  ASSERT_GE(entries.size(), 15u);
  // The stand-in images all differ, so that the bytes stored show which file went up.
  std::vector<std::string> images;
  for (const CorpusEntry& e : entries)
    images.push_back(readText(loadLikeAMapServer(e.description).image));
  std::sort(images.begin(), images.end());
  ASSERT_EQ(std::adjacent_find(images.begin(), images.end()), images.end());

  TempDir down;
  fs::create_directories(down / "maps");
  fs::create_directories(down / "other");
  writeText(down / "orvel.yaml", "fleet: demo\n");
  // The directory the service names for the map: relative, absolute, and through "..".
  const std::vector<std::string> mapDirs = {"maps", down / "maps", "other/../maps/"};
  size_t uploaded = 0;
  size_t loadable = 0;
  for (const std::string& mapDir : mapDirs) {
    SCOPED_TRACE("map directory " + mapDir);
    TempDir store;
    Simulator sim({"--port=0", "--map-dir=" + mapDir, "--map-store=" + store.path()});
    FakeHome home;
    RunResult r = runOrvel(home, {"init", "-pin", sim.pin()}, {{"ORVEL_HOST_OVERRIDE", sim.url()}});
    ASSERT_EQ(r.status, 0) << r.out;
    TempDir foreign;
    // A decoy of every image name in the working directory, as a robot's home may hold.
    for (const CorpusEntry& e : entries) {
      const json v = json::parse(yamlAsJson(e.description));
      const std::string image = v["image"];
      fs::create_directories(fs::path(foreign / image).parent_path());
      writeText(foreign / image, "P5\n1 1\n255\n\x01");
    }
    for (const CorpusEntry& e : entries) {
      SCOPED_TRACE(e.origin);
      RunOptions up;
      up.args = {"maps", "-mode=up", "-path=" + e.description};
      up.cwd = foreign.path();
      r = runOrvel(home, up);
      ASSERT_EQ(r.out, "Map uploaded successfully\n");
      const MapServerView source = loadLikeAMapServer(e.description);
      EXPECT_TRUE(readText(store / "image.pgm") == readText(source.image)) << "wrong image stored";

      RunOptions get;
      get.args = {"maps", "-mode=down", "-path=orvel.yaml"};
      get.cwd = down.path();
      r = runOrvel(home, get);
      ASSERT_EQ(r.status, 0) << r.out;
      ++uploaded;
      const MapServerView got = loadLikeAMapServer(down / "maps/orvel_map_gen.yaml");
      if (::testing::Test::HasFailure()) continue;
      EXPECT_EQ(got.image, down / "maps/orvel_map_gen.pgm");
      EXPECT_TRUE(readText(got.image) == readText(source.image)) << "wrong image downloaded";
      expectSameMap(source.values, got.values, e.origin);
      if (!::testing::Test::HasFailure()) ++loadable;
    }
  }
  std::printf(
      "map corpus: %zu descriptions, %zu uploads from a foreign directory, %zu downloads "
      "loadable by the map servers' rules\n",
      entries.size(), uploaded, loadable);
  EXPECT_EQ(loadable, entries.size() * mapDirs.size());
}

}  // namespace
}  // namespace orvel::testing
