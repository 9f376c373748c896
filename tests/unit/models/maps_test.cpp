/*
 * Exercises MapConfig and the functions around it, mostly on real files in temporary directories.
 * ValidateGenerated turns a directory in ImagePath into the paths of a description and its image.
 * ShouldUpdateMap, WriteGenerated and RefreshGenerated then work on FilePath and refuse to run
 * while it is empty. Validate copies Origin into the three separate coordinates, and
 * ValidateForMapServer runs it on a description that ReadMapDescription has parsed. Written YAML
 * is compared character by character, so a change of layout has to be made here too.
 */
#include "models/maps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/yaml.hpp"
#include "support/process.hpp"
#include "support/process_state.hpp"
#include "support/tree.hpp"
#include "unit/models/floor_map.hpp"

namespace orvel::models {
namespace {

using orvel::testing::fileExists;
using orvel::testing::modeOf;
using orvel::testing::readText;
using orvel::testing::ScopedUmask;
using orvel::testing::TempDir;
using orvel::testing::writeText;

// x and y are copied from two or more entries, z from exactly three. With four entries x and y are
// still taken, but z keeps its 9; with none or one all three coordinates stay as they were.
TEST(MapConfigValidate, CopiesOriginByLength) {
  struct Case {
    std::vector<float> origin;
    float x, y, z;
  };
  // The record starts with 7/8/9 so that "left as it was" is visible.
  const Case cases[] = {
      {{}, 7, 8, 9},
      {{1.5f}, 7, 8, 9},
      {{1.5f, -2.5f}, 1.5f, -2.5f, 9},
      {{1.5f, -2.5f, 0.25f}, 1.5f, -2.5f, 0.25f},
      {{1.5f, -2.5f, 0.25f, 4}, 1.5f, -2.5f, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.origin));
    MapConfig config;
    config.ImagePath = "does/not/exist.pgm";  // only emptiness is checked
    config.Origin = c.origin;
    config.OriginX = 7;
    config.OriginY = 8;
    config.OriginZ = 9;
    ASSERT_TRUE(config.Validate().ok());
    EXPECT_EQ(config.OriginX, c.x);
    EXPECT_EQ(config.OriginY, c.y);
    EXPECT_EQ(config.OriginZ, c.z);
  }
}

// Follows the two-entry rule through to the upload: z is not copied, so the zero of a fresh record
// goes up as origin_z.
TEST(MapConfigValidate, TwoEntriesLeaveZAtZeroInTheUploadedForm) {
  MapConfig config = floorMap();
  config.Origin = {1, 2};
  ASSERT_TRUE(config.Validate().ok());
  const std::string json = codec::writeJson(config);
  EXPECT_NE(json.find(R"("origin_x":"1","origin_y":"2","origin_z":"0")"), std::string::npos)
      << json;
}

// The copy comes before the check, so a refused record is not an untouched one: OriginX is already
// 3 when the error returns.
TEST(MapConfigValidate, RefusesEmptyImagePathAfterCopyingOrigin) {
  MapConfig config;
  config.Origin = {3, 4};
  auto st = config.Validate();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no image path specified");
  EXPECT_EQ(config.OriginX, 3);
}

// The call overwrites ImagePath, which holds the directory going in and the image file coming out.
// The directory is cleaned as text: "./a//b/../c/" becomes "a/c", "." disappears, and "/" does not
// gain a second slash.
TEST(MapConfigValidateGenerated, TurnsTheDirectoryIntoBothPaths) {
  struct Case {
    std::string dir, file, image;
  };
  const Case cases[] = {
      {"maps/", "maps/orvel_map_gen.yaml", "maps/orvel_map_gen.pgm"},
      {"maps", "maps/orvel_map_gen.yaml", "maps/orvel_map_gen.pgm"},
      {"./a//b/../c/", "a/c/orvel_map_gen.yaml", "a/c/orvel_map_gen.pgm"},
      {"/srv/maps", "/srv/maps/orvel_map_gen.yaml", "/srv/maps/orvel_map_gen.pgm"},
      {".", "orvel_map_gen.yaml", "orvel_map_gen.pgm"},
      {"/", "/orvel_map_gen.yaml", "/orvel_map_gen.pgm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    MapConfig config;
    config.ImagePath = c.dir;
    ASSERT_TRUE(config.ValidateGenerated().ok());
    EXPECT_EQ(config.FilePath, c.file);
    EXPECT_EQ(config.ImagePath, c.image);
  }
  // An empty directory is an error and leaves FilePath empty, the state in which the later calls
  // refuse to run.
  MapConfig none;
  auto st = none.ValidateGenerated();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no map uploaded to the server");
  EXPECT_EQ(none.FilePath, "");
}

// Versions are compared as text and not as numbers: "3.0" and "3" differ, while an unquoted 3 in
// the YAML equals the string "3". A missing file means update, but an empty file or one without a
// version key counts as version "", which an empty version on the record matches.
TEST(MapConfigShouldUpdateMap, ComparesOnlyTheStoredVersionText) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // nullopt: no file
    std::string version;
    bool update;
  };
  const Case cases[] = {
      {"no stored file", std::nullopt, "3", true},
      {"same version", "image: maps/x.pgm\nversion: \"3\"\n", "3", false},
      {"numeric scalar read as its text", "version: 3\n", "3", false},
      {"3.0 against 3", "version: 3.0\n", "3", true},
      {"3 against 3.0", "version: \"3\"\n", "3.0", true},
      {"empty file, empty version", "", "", false},
      {"empty file, a version", "", "1", true},
      {"no version key, empty version", "mode: trinary\n", "", false},
      {"other values differ", "resolution: 0.1\nversion: v2\n", "v2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MapConfig config;
    config.ImagePath = dir.path();
    ASSERT_TRUE(config.ValidateGenerated().ok());
    config.Version = c.version;
    // FilePath is known once ValidateGenerated has run, so the stored file can be written no
    // earlier than this.
    if (c.stored) writeText(config.FilePath, *c.stored);
    auto answer = config.ShouldUpdateMap();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(*answer, c.update);
  }
}

// A file that cannot be read is treated like a missing one: the answer is true and not an error. A
// file that can be read but not parsed is the opposite case, covered by the next test.
TEST(MapConfigShouldUpdateMap, UnreadableStoredFileMeansUpdate) {
  TempDir dir;
  MapConfig config;
  config.ImagePath = dir.path();
  ASSERT_TRUE(config.ValidateGenerated().ok());
  // A directory in the file's place cannot be read as a file.
  ASSERT_EQ(::mkdir(config.FilePath.c_str(), 0755), 0);
  auto answer = config.ShouldUpdateMap();
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(*answer);
}

// The contents are a bare word, a list, broken YAML and a negative number for the unsigned negate.
// Each makes the call fail instead of asking for an update, so a caller has to handle an error
// apart from the yes or no.
TEST(MapConfigShouldUpdateMap, StoredFileThatIsNoDescriptionFails) {
  const std::string contents[] = {"word\n", "[1, 2]\n", "version: [\n", "negate: -1\n"};
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    TempDir dir;
    MapConfig config;
    config.ImagePath = dir.path();
    ASSERT_TRUE(config.ValidateGenerated().ok());
    writeText(config.FilePath, content);
    EXPECT_FALSE(config.ShouldUpdateMap().ok());
  }
}

// A fresh record has an empty FilePath, which is what both calls object to. The two texts differ
// in the case of their first letter and are compared exactly.
TEST(MapConfigPreconditions, ReportedWithTheirOwnTexts) {
  MapConfig config;
  auto answer = config.ShouldUpdateMap();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "Run ValidateGenerated first");
  auto written = config.WriteGenerated();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "run ValidateGenerated first");
}

// The floor map as received for version 3 with dir as its directory.
MapConfig generatedIn(const TempDir& dir) {
  MapConfig config = floorMap();
  config.ImagePath = dir.path();
  EXPECT_TRUE(config.ValidateGenerated().ok());
  config.Version = "3";
  return config;
}

// Numbers come out in their short form, 0.05 and not the widened 0.05000000074505806, and the
// version is quoted so that YAML readers keep it as a string. The order of the keys is part of the
// expectation.
TEST(MapConfigWriteGenerated, WritesTheFourSpaceLayout) {
  TempDir dir;
  MapConfig config = generatedIn(dir);
  config.Negate = 1;
  config.OriginX = 5;  // never written
  ASSERT_TRUE(config.WriteGenerated().ok());
  // The image sits beside the description, where map servers look for a relative one.
  EXPECT_EQ(readText(config.FilePath),
            "image: orvel_map_gen.pgm\n"
            "mode: trinary\n"
            "resolution: 0.05\n"
            "origin:\n"
            "    - -10\n"
            "    - -10\n"
            "    - 0\n"
            "negate: 1\n"
            "occupied_thresh: 0.65\n"
            "free_thresh: 0.196\n"
            "version: \"3\"\n");
}

// All but an empty mode, which map servers refuse where they default a missing one.
TEST(MapConfigWriteGenerated, WritesEveryKeyOfAnEmptyRecordButTheMode) {
  TempDir dir;
  MapConfig config;
  // Setting FilePath directly meets the precondition without ValidateGenerated, so the image path
  // can stay empty.
  config.FilePath = dir / "out.yaml";
  ASSERT_TRUE(config.WriteGenerated().ok());
  EXPECT_EQ(readText(config.FilePath),
            "image: \"\"\nresolution: 0\norigin: []\nnegate: 0\n"
            "occupied_thresh: 0\nfree_thresh: 0\nversion: \"\"\n");
}

// The values are ones that text can easily lose: a small exponent, seven significant digits, the
// largest float, and a version whose leading zeros a numeric reading would drop. Floats are
// compared for equality, so the writer must print enough digits. The image alone changes, since
// its directory is dropped: "maps/site/floor1.pgm" is written as "floor1.pgm".
TEST(MapConfigWriteGenerated, ReadsBackToTheSameValues) {
  TempDir dir;
  MapConfig config = floorMap();
  config.Origin = {1e-5f, 1234567.0f, -0.1f};
  config.Resolution = 3.4028235e38f;
  config.Version = "007";
  config.FilePath = dir / "out.yaml";
  ASSERT_TRUE(config.WriteGenerated().ok());
  MapConfig back;
  ASSERT_TRUE(codec::readYaml(readText(config.FilePath), back).ok());
  EXPECT_EQ(back.ImagePath, "floor1.pgm");
  EXPECT_EQ(back.Mode, config.Mode);
  EXPECT_EQ(back.Origin, config.Origin);
  EXPECT_EQ(back.Resolution, config.Resolution);
  EXPECT_EQ(back.FreeThresh, config.FreeThresh);
  EXPECT_EQ(back.Version, "007");
}

// The stored version is already "3", so ShouldUpdateMap would answer no. RefreshGenerated goes by
// the whole text instead and replaces the file because its image and mode lines differ.
TEST(MapConfigRefreshGenerated, RewritesOnlyADescriptionThatDiffers) {
  TempDir dir;
  base::ChangeList changes(false);
  MapConfig config = generatedIn(dir);
  writeText(config.FilePath, "image: " + config.ImagePath + "\nmode: \"\"\nversion: \"3\"\n");
  ASSERT_TRUE(config.RefreshGenerated(changes).ok());
  EXPECT_EQ(readText(config.FilePath), config.generatedText());

  // Unchanged: the same file, not a copy renamed over it.
  struct stat before {};
  ASSERT_EQ(::stat(config.FilePath.c_str(), &before), 0);
  ASSERT_TRUE(config.RefreshGenerated(changes).ok());
  struct stat after {};
  ASSERT_EQ(::stat(config.FilePath.c_str(), &after), 0);
  // A file renamed into place would bring its own inode number, so this catches a replacement that
  // equal contents would hide.
  EXPECT_EQ(before.st_ino, after.st_ino);

  MapConfig unchecked;
  EXPECT_EQ(unchecked.RefreshGenerated(changes).error().message(), "run ValidateGenerated first");
}

// negate may be a YAML boolean or a number, but a quoted "true" is refused. The mode keeps its
// letter case at this stage. The keys are listed in file order, unknown ones included; a key
// without a value is left out, as resolution is in the third row, while an empty string still
// counts, as mode does in the fourth.
TEST(ReadMapDescription, ReadsAsTheMapServersDo) {
  struct Case {
    std::string yaml;
    uint32_t negate;
    std::string mode;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"image: a.pgm\nnegate: true\n", 1, "", {"image", "negate"}},
      {"image: a.pgm\nnegate: false\nmode: TriNary\n", 0, "TriNary", {"image", "negate", "mode"}},
      {"image: a.pgm\nnegate: 1\nresolution:\nother: x\n", 1, "", {"image", "negate", "other"}},
      {"negate: 0\nmode: \"\"\n", 0, "", {"negate", "mode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto read = ReadMapDescription(c.yaml);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->config.Negate, c.negate);
    EXPECT_EQ(read->config.Mode, c.mode);
    EXPECT_EQ(read->keys, c.keys);
  }
  for (const char* bad : {"negate: -1\n", "negate: maybe\n", "negate: \"true\"\n", "- a\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ReadMapDescription(bad).ok());
  }
}

// From the first refused row on, rows add just enough to pass the check before, which shows the
// order: image, resolution, origin, occupied_thresh, free_thresh, negate. Presence counts and not
// the value, so a resolution of 0 moves on to the next check. A mode is matched without regard to
// case and stored in lower case, so RAW goes up as raw.
TEST(ValidateForMapServer, NamesTheFirstFaultAndTheFile) {
  const std::string full =
      "image: a.pgm\nresolution: 0.05\norigin: [1, 2, 0]\nnegate: 0\noccupied_thresh: 0.65\n"
      "free_thresh: 0.196\n";
  struct Case {
    std::string yaml;
    std::string error;      // empty: accepted
    std::string mode = "";  // as it goes up
  };
  const Case cases[] = {
      {full, ""},
      {full + "mode: RAW\n", "", "raw"},
      {full + "mode: scale\n", "", "scale"},
      {"image: a.pgm\nresolution: 0.05\norigin: [1, 2]\nnegate: 0\noccupied_thresh: 0.65\n"
       "free_thresh: 0.196\n",
       ""},
      {"resolution: 0.05\n", "no image path specified"},
      {"image: a.pgm\n", "no resolution in d/m.yaml"},
      {"image: a.pgm\nresolution: 0\n", "no origin in d/m.yaml"},
      {"image: a.pgm\nresolution: 0\norigin: [1, 2, 3]\n", "no occupied_thresh in d/m.yaml"},
      {"image: a.pgm\nresolution: 0\norigin: [1, 2, 3]\noccupied_thresh: 0\n",
       "no free_thresh in d/m.yaml"},
      {"image: a.pgm\nresolution: 0\norigin: [1, 2, 3]\noccupied_thresh: 0\nfree_thresh: 0\n",
       "no negate in d/m.yaml"},
      {full + "origin_extra: 1\nmode: grey\n",
       "mode \"grey\" in d/m.yaml is not trinary, scale or raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto read = ReadMapDescription(c.yaml);
    ASSERT_TRUE(read.ok()) << read.error().message();
    Status st = ValidateForMapServer(*read, "d/m.yaml");
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(read->config.OriginX, 1);  // Validate ran
      EXPECT_EQ(read->config.Mode, c.mode);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// A relative image is looked for from the description's own directory, and the result is cleaned:
// "./maps/../maps/floor.pgm" comes back as site/maps/floor.pgm. An absolute path is returned as it
// is, even though nothing exists there.
TEST(ResolveImagePath, BesideTheDescriptionThenTheWorkingDirectory) {
  TempDir dir;
  ::mkdir((dir / "site").c_str(), 0755);
  ::mkdir((dir / "site/maps").c_str(), 0755);
  writeText(dir / "site/floor.pgm", "a");
  writeText(dir / "site/maps/floor.pgm", "b");
  const std::string description = dir / "site/map.yaml";
  EXPECT_EQ(ResolveImagePath(description, "floor.pgm"), dir / "site/floor.pgm");
  EXPECT_EQ(ResolveImagePath(description, "./maps/../maps/floor.pgm"), dir / "site/maps/floor.pgm");
  EXPECT_EQ(ResolveImagePath(description, "/elsewhere/x.pgm"), "/elsewhere/x.pgm");
  // Not beside it and not in the working directory: the place a map server would look.
  EXPECT_EQ(ResolveImagePath(description, "none.pgm"), dir / "site/none.pgm");
  // A description without a directory part adds no prefix, so the name comes back unchanged and
  // not as "./none.pgm".
  EXPECT_EQ(ResolveImagePath("map.yaml", "none.pgm"), "none.pgm");
}

// With the umask at zero the mode seen is the one the writer chose. Under a umask of 022 a file
// created with 0666 would also show 0644 and hide a difference.
TEST(MapConfigWriteGenerated, NewFileGets0644AndAnExistingOneKeepsItsMode) {
  ScopedUmask mask(0);
  TempDir dir;
  MapConfig config = floorMap();
  config.FilePath = dir / "new.yaml";
  ASSERT_TRUE(config.WriteGenerated().ok());
  EXPECT_EQ(modeOf(config.FilePath), 0644u);

  config.FilePath = dir / "old.yaml";
  writeText(config.FilePath, "version: \"1\"\n");
  ASSERT_EQ(::chmod(config.FilePath.c_str(), 0600), 0);
  ASSERT_TRUE(config.WriteGenerated().ok());
  EXPECT_EQ(modeOf(config.FilePath), 0600u);
  // Shows that the old file really was rewritten, and that its mode did not survive merely because
  // nothing happened.
  EXPECT_NE(readText(config.FilePath).find("mode: trinary"), std::string::npos);
}

TEST(MapConfigWriteGenerated, FailureLeavesNothingBehind) {
  TempDir dir;
  MapConfig config = floorMap();
  config.FilePath = dir / "missing/out.yaml";
  auto st = config.WriteGenerated();
  ASSERT_FALSE(st.ok());
  // rfind from position 0 can match nowhere but at the start, so this tests the prefix and leaves
  // the rest of the message open.
  EXPECT_EQ(st.error().message().rfind("error writing configuration to file - ", 0), 0u)
      << st.error().message();
  EXPECT_FALSE(fileExists(config.FilePath));

  // A directory where the file should go is not replaced.
  config.FilePath = dir / "taken";
  ASSERT_EQ(::mkdir(config.FilePath.c_str(), 0755), 0);
  EXPECT_FALSE(config.WriteGenerated().ok());
  struct stat st2 {};
  ASSERT_EQ(::stat(config.FilePath.c_str(), &st2), 0);
  EXPECT_TRUE(S_ISDIR(st2.st_mode));
}

}  // namespace
}  // namespace orvel::models
