// Map descriptions as texts: the numbers a single-precision field accepts, the conversion of the
// texts read into a description, and the JSON and YAML forms of one.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/yaml.hpp"
#include "models/maps.hpp"
#include "unit/models/floor_map.hpp"

namespace orvel::models {
namespace {

// The rows cover decimal, exponent, hexadecimal and infinity forms, with signs and with digits
// missing on one side of the point. In hexadecimal the p exponent is a power of two: "0x1p-2" is 1
// times 2^-2, or 0.25, and "-0X1.8P1" is -1.5 times 2, or -3.
TEST(ParseSingle, AcceptsTheNumberForms) {
  struct Case {
    std::string text;
    float value;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"-10.5", -10.5f},
      {"1e2", 100.0f},
      {"0", 0.0f},
      {"+1.5", 1.5f},
      {"-0", -0.0f},
      {".5", 0.5f},
      {"5.", 5.0f},
      {"1E-3", 0.001f},
      {"0x1p-2", 0.25f},
      {"-0X1.8P1", -3.0f},
      {"0x.8p0", 0.5f},
      {"inf", inf},
      {"+Inf", inf},
      {"-infinity", -inf},
      {"INFINITY", inf},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      // Underflow rounds to zero or a subnormal instead of failing.
      {"1e-50", 0.0f},
      {"1e-45", std::numeric_limits<float>::denorm_min()},
      // Rounded once from the text: via a double this would land on the tie and round to 1.
      {"1.0000000596046447753906251", std::nextafter(1.0f, 2.0f)},
      {"0.1", 0.1f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parseSingle(c.text);
    ASSERT_TRUE(value.ok()) << value.error().message();
    EXPECT_EQ(*value, c.value);
    // EXPECT_EQ takes -0 and 0 as equal, so the sign needs a check of its own for the "-0" row.
    EXPECT_EQ(std::signbit(*value), std::signbit(c.value));
  }
  // NaN is not equal even to itself, so these texts cannot sit in the table above and are tested
  // with isnan.
  for (const char* text : {"nan", "NaN", "-nan"}) {
    auto value = parseSingle(text);
    ASSERT_TRUE(value.ok()) << text;
    EXPECT_TRUE(std::isnan(*value)) << text;
  }
}

// Two errors are told apart: text that is not a number, and a number too large for a float.
// "3.5e38" lies above the largest float, about 3.4028e38, and is refused, although infinity
// written out is accepted. The whole text has to be the number, so blanks and a trailing f fail. A
// hexadecimal number needs its p exponent, which is why "0x10" is refused while "0x1p-2" is not.
TEST(ParseSingle, RefusesOtherTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // In the tab row the input holds a real tab, while the raw string expects a backslash and a t,
  // because the message quotes the text with escapes. The nan(1) row needs the x delimiter, since
  // its message contains a closing parenthesis followed by a quote, which would end a plain raw
  // string.
  const Case cases[] = {
      {"abc", R"(parsing "abc": invalid syntax)"},
      {" 1", R"(parsing " 1": invalid syntax)"},
      {"1 ", R"(parsing "1 ": invalid syntax)"},
      {"\t1", R"(parsing "\t1": invalid syntax)"},
      {"", R"(parsing "": invalid syntax)"},
      {"1e40", R"(parsing "1e40": value out of range)"},
      {"-1e40", R"(parsing "-1e40": value out of range)"},
      {"3.5e38", R"(parsing "3.5e38": value out of range)"},
      {"0x1p200", R"(parsing "0x1p200": value out of range)"},
      {"0x10", R"(parsing "0x10": invalid syntax)"},
      {"0x", R"(parsing "0x": invalid syntax)"},
      {"0xp1", R"(parsing "0xp1": invalid syntax)"},
      {"nan(1)", R"x(parsing "nan(1)": invalid syntax)x"},
      {"infin", R"(parsing "infin": invalid syntax)"},
      {"1_000", R"(parsing "1_000": invalid syntax)"},
      {"1e", R"(parsing "1e": invalid syntax)"},
      {"1e+", R"(parsing "1e+": invalid syntax)"},
      {".", R"(parsing ".": invalid syntax)"},
      {"+", R"(parsing "+": invalid syntax)"},
      {"--1", R"(parsing "--1": invalid syntax)"},
      {"1,5", R"(parsing "1,5": invalid syntax)"},
      {"1.5f", R"(parsing "1.5f": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parseSingle(c.text);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().message(), c.message);
  }
}

// OriginX, OriginY and OriginZ are given values unlike the origin texts, which shows that they are
// copied as they stand and not derived from Origin. That derivation is left to Validate.
TEST(ToMapConfig, ParsesTheOriginAndCopiesTheRest) {
  MapConfigMarshalHelper helper;
  helper.ImagePath = "maps/";
  helper.Mode = "scale";
  helper.Resolution = 0.05f;
  helper.Origin = {"-10.5", "1e2", "0"};
  helper.Negate = 1;
  helper.OccupiedThresh = 0.65f;
  helper.FreeThresh = 0.2f;
  helper.FilePath = "f";
  helper.Version = "12";
  helper.OriginX = 1;
  helper.OriginY = 2;
  helper.OriginZ = 3;
  auto config = helper.ToMapConfig();
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->Origin, (std::vector<float>{-10.5f, 100.0f, 0.0f}));
  EXPECT_EQ(config->ImagePath, "maps/");
  EXPECT_EQ(config->Mode, "scale");
  EXPECT_EQ(config->Resolution, 0.05f);
  EXPECT_EQ(config->Negate, 1u);
  EXPECT_EQ(config->OccupiedThresh, 0.65f);
  EXPECT_EQ(config->FreeThresh, 0.2f);
  EXPECT_EQ(config->FilePath, "f");
  EXPECT_EQ(config->Version, "12");
  EXPECT_EQ(config->OriginX, 1);
  EXPECT_EQ(config->OriginY, 2);
  EXPECT_EQ(config->OriginZ, 3);

  // No origin texts give an empty list and no error.
  helper.Origin.clear();
  config = helper.ToMapConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(config->Origin.empty());
}

// The bad text comes second and another bad one third, so the message shows that the conversion
// ends at the first failure and does not report the last.
TEST(ToMapConfig, StopsAtTheFirstBadText) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", R"(parsing "abc": invalid syntax)"},
      {" 1", R"(parsing " 1": invalid syntax)"},
      {"1e40", R"(parsing "1e40": value out of range)"},
  };
  for (const auto& [bad, message] : cases) {
    SCOPED_TRACE(bad);
    MapConfigMarshalHelper helper;
    helper.Origin = {"1", bad, "also bad"};
    auto config = helper.ToMapConfig();
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), message);
  }
}

// Zero and empty fields are left out, apart from origin_x, origin_y and origin_z. The thresholds,
// the resolution and those three go up as strings, while origin is a list of numbers and negate a
// plain number. FilePath does not appear in the output. Large and small values switch to
// exponents: 1e21f is written as 1e+21 and 1e-7f as 1e-7, but 123456 stays plain.
TEST(MapConfigJson, WritesTheUploadForm) {
  struct Case {
    std::string name;
    MapConfig config;
    std::string json;
  };
  MapConfig full = floorMap();
  full.Negate = 1;
  full.Version = "7";
  full.FilePath = "never/sent.yaml";
  MapConfig tiny;
  tiny.ImagePath = "a \"b\"\\c.pgm";
  tiny.Resolution = 1e-7f;
  tiny.Origin = {1e21f, -1e-7f, 123456.0f};
  const Case cases[] = {
      {"typical", floorMap(),
       R"({"image_dir":"maps/site/floor1.pgm","mode":"trinary","resolution":"0.05",)"
       R"("origin":[-10,-10,0],"occupied_thresh":"0.65","free_thresh":"0.196",)"
       R"("origin_x":"-10","origin_y":"-10","origin_z":"0"})"},
      {"negate and version", full,
       R"({"image_dir":"maps/site/floor1.pgm","mode":"trinary","resolution":"0.05",)"
       R"("origin":[-10,-10,0],"negate":1,"occupied_thresh":"0.65","free_thresh":"0.196",)"
       R"("version":"7","origin_x":"-10","origin_y":"-10","origin_z":"0"})"},
      {"empty", MapConfig{}, R"({"origin_x":"0","origin_y":"0","origin_z":"0"})"},
      {"exponents and escapes", tiny,
       R"({"image_dir":"a \"b\"\\c.pgm","resolution":"1e-7","origin":[1e+21,-1e-7,123456],)"
       R"("origin_x":"1e+21","origin_y":"-1e-7","origin_z":"123456"})"},
  };
  // The row is copied because Validate writes the coordinates into the record.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Validate has to run before writing, as it fills origin_x to origin_z from Origin. The
    // comparison also expects it to fail for exactly the rows without an image path, where the
    // coordinates stay zero.
    ASSERT_EQ(c.config.ImagePath.empty(), !c.config.Validate().ok());
    EXPECT_EQ(codec::writeJson(c.config), c.json);
  }
}

// The served form is not the upload form: origin is a list of strings here, and a list of numbers
// is refused. The resolution must be a string that parses as a number, negate a whole number
// without quotes or sign. A null value and an unknown key are accepted. The last row is an object
// whose closing brace is missing.
TEST(MapConfigJson, ReadsTheServedForm) {
  struct Case {
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"resolution":"0.05"})", true},
      {R"({"resolution":0.05})", false},
      {R"({"resolution":"abc"})", false},
      {R"({"resolution":null,"origin_x":null})", true},
      {R"({"origin":["1","-2.5","0"]})", true},
      {R"({"origin":[1,2]})", false},
      {R"({"origin":"1"})", false},
      {R"({"negate":1})", true},
      {R"({"negate":-1})", false},
      {R"({"negate":"1"})", false},
      {R"({"negate":1.5})", false},
      {R"({"image_dir":5})", false},
      {R"({"version":3})", false},
      {R"({"mode":true})", false},
      {R"({"unknown":{"x":[1]}})", true},
      {R"([])", false},
      {R"({"resolution":"0.05")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    MapConfigMarshalHelper helper;
    EXPECT_EQ(codec::readJson(c.json, helper).ok(), c.ok);
  }
}

// JSON keys match in any letter case, unlike the YAML ones, where "Version" is passed over as
// unknown. The origin stays a list of texts until ToMapConfig parses it, and the version keeps its
// "3.0".
TEST(MapConfigJson, ReadsValuesWithKeysInAnyLetterCase) {
  MapConfigMarshalHelper helper;
  ASSERT_TRUE(codec::readJson(R"({"IMAGE_DIR":"maps/","Resolution":"0.05","origin":["-1","2"],)"
                              R"("negate":1,"Free_Thresh":"0.25","version":"3.0",)"
                              R"("origin_z":"1.5"})",
                              helper)
                  .ok());
  EXPECT_EQ(helper.ImagePath, "maps/");
  EXPECT_EQ(helper.Resolution, 0.05f);
  EXPECT_EQ(helper.Origin, (std::vector<std::string>{"-1", "2"}));
  EXPECT_EQ(helper.Negate, 1u);
  EXPECT_EQ(helper.FreeThresh, 0.25f);
  EXPECT_EQ(helper.Version, "3.0");
  EXPECT_EQ(helper.OriginZ, 1.5f);
}

// YAML is read straight into a MapConfig, without the helper, because its origin holds numbers.
// Unknown keys are skipped even when their value is a mapping, and since case matters, "Version"
// leaves the field empty.
TEST(MapConfigYaml, ReadsALocalDescription) {
  MapConfig config;
  ASSERT_TRUE(codec::readYaml("image: maps/floor1.pgm\n"
                              "resolution: 0.050000\n"
                              "origin: [-10.000000, -10.000000, 0.000000]\n"
                              "negate: 0\n"
                              "occupied_thresh: 0.65\n"
                              "free_thresh: 0.196\n"
                              "mode: trinary\n"
                              "Version: ignored\n"
                              "extra: {a: 1}\n",
                              config)
                  .ok());
  EXPECT_EQ(config.ImagePath, "maps/floor1.pgm");
  EXPECT_EQ(config.Resolution, 0.05f);
  EXPECT_EQ(config.Origin, (std::vector<float>{-10, -10, 0}));
  EXPECT_EQ(config.OccupiedThresh, 0.65f);
  EXPECT_EQ(config.FreeThresh, 0.196f);
  EXPECT_EQ(config.Mode, "trinary");
  EXPECT_EQ(config.Version, "");
}

// The document has to be a mapping or empty; a bare word or a list at the top is refused. A text
// field takes an unquoted number but not a mapping or a list. A key without a value, such as
// "version:", is accepted.
TEST(MapConfigYaml, ReadsOrRefusesValues) {
  struct Case {
    std::string yaml;
    bool ok;
  };
  const Case cases[] = {
      {"resolution: 1\n", true},
      {"resolution: 1e-3\n", true},
      {"resolution: abc\n", false},
      {"origin: [1, x]\n", false},
      {"negate: 1\n", true},
      {"negate: -1\n", false},
      {"negate: abc\n", false},
      {"image: {a: 1}\n", false},
      {"image: [a]\n", false},
      {"image: 12\n", true},
      {"version: 3\n", true},
      {"version:\n", true},
      {"", true},
      {"just a word\n", false},
      {"- a\n- b\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    MapConfig config;
    EXPECT_EQ(codec::readYaml(c.yaml, config).ok(), c.ok);
  }
  // Beyond being accepted, unquoted numbers reach the text fields as written, 12 as "12".
  MapConfig config;
  ASSERT_TRUE(codec::readYaml("image: 12\nversion: 3\n", config).ok());
  EXPECT_EQ(config.ImagePath, "12");
  EXPECT_EQ(config.Version, "3");
}

}  // namespace
}  // namespace orvel::models
