// Streamed JSON reading: wherever the pieces of the text are cut, the result is the one of the
// whole text; lists of records are handed on record by record.

#include "codec/json_stream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "unit/codec/every_way.hpp"
#include "unit/codec/records.hpp"

namespace codectest {
namespace {

using orvel::codec::JsonTextSource;
using orvel::codec::readJson;
using orvel::codec::readJsonList;

constexpr const char* kReplacement = "\xEF\xBF\xBD";

TEST(JsonStream, InvalidUtf8IsReplacedWherePiecesCutIt) {
  const std::string text =
      "{\"names\":[\"a\xC3\xA9z\",\"cut \xE2\x82\",\"x\xF0\x9F\x98\x80y\",\"\xED\xA0\x80\","
      "\"\xC3(\",\"\xff\xfe\",\"\xF0\x9F\x98\"],\"key\":\"\xE2\x82\xAC\\u00e9\"}";
  const std::vector<std::string> names = {"a\xC3\xA9z",
                                          "cut " + repeated(kReplacement, 2),
                                          "x\xF0\x9F\x98\x80y",
                                          repeated(kReplacement, 3),
                                          std::string(kReplacement) + "(",
                                          repeated(kReplacement, 2),
                                          repeated(kReplacement, 3)};
  for (size_t piece = 1; piece <= text.size(); ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    JsonTextSource source(text, piece);
    Flat f;
    ASSERT_TRUE(readJson(source, f).ok());
    EXPECT_EQ(f.Names, names);
    EXPECT_EQ(f.Lower, "\xE2\x82\xAC\xC3\xA9");
  }
}

TEST(JsonStream, BytesOutsideTextsAndCutAtTheEndFailAsInTheWholeText) {
  // The replaced byte counts as the three bytes of U+FFFD in the position of the message.
  const std::string outside = "[1,\xff]";
  for (size_t piece = 1; piece <= outside.size(); ++piece) {
    JsonTextSource source(outside, piece);
    Value v;
    const auto status = readJson(source, v);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              "parse error at line 1, column 4: syntax error while parsing value - invalid "
              "literal");
  }
  // Texts that end inside a character, an escape, a number or a text.
  for (const std::string text :
       {"[\"\xE2\x82", "[\"\xF0", "[\"a\\", "[\"\\u00", "[1.5e", "[-", "[12", "{\"key\":\"\xC3"}) {
    SCOPED_TRACE(text);
    Value v;
    EXPECT_FALSE(readJsonEveryWay(text, v).ok());
  }
}

TEST(JsonStream, NumbersCutByPiecesKeepTheirText) {
  const std::string text =
      R"({"int":-2147483648,"uint":4294967295,"single":1.0000000596046447762579,)"
      R"("double":-1e-400,"nope":[1e999,-1e999],"ints":[10,20,300000]})";
  for (size_t piece = 1; piece <= text.size(); ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    JsonTextSource source(text, piece);
    Flat f;
    ASSERT_TRUE(readJson(source, f).ok());
    EXPECT_EQ(f.Int, -2147483647 - 1);
    EXPECT_EQ(f.Uint, 4294967295u);
    EXPECT_EQ(f.Single, std::nextafter(1.0f, 2.0f));
    EXPECT_EQ(f.Double, 0.0);
    EXPECT_TRUE(std::signbit(f.Double));
    EXPECT_EQ(f.Ints, (std::vector<int32_t>{10, 20, 300000}));
  }
  const std::string overflow = R"({"double":1e999})";
  for (size_t piece = 1; piece <= overflow.size(); ++piece) {
    JsonTextSource source(overflow, piece);
    Flat f;
    const auto status = readJson(source, f);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              R"(number 1e999 is out of range for number field "double")");
  }
}

TEST(JsonStream, ListItemsAreHandedOnOneByOne) {
  struct Case {
    const char* name;
    std::string json;
    bool present;
    std::vector<Schedule> items;  // handed on, in order
    std::string error;            // empty: the read succeeds; else the whole message or a prefix
  };
  Schedule a;
  a.UUID = "a";
  a.WeekDays = {1, 2};
  a.Vehicle = Inner{"v", 1.5};
  a.Task = Preset{"t", true, {Subtask{1, Point{"p", 1, 2}}, Subtask{2, Point{"q", 3, 4}}}};
  Schedule b;  // the record read before it leaves nothing behind
  b.Task = Preset{"", false, {Subtask{0, Point{"r", 0, 0}}}};
  const std::string aJson =
      R"({"uuid":"a","week_days":[1,2],"vehicle":{"name":"v","x":1.5},"task_preset":{"title":"t",)"
      R"("auto_confirmation":true,"subtasks":[{"index":1,"indoor_point":{"uuid":"p","x":1,"y":2}},)"
      R"({"index":2,"indoor_point":{"uuid":"q","x":3,"y":4}}]}})";
  const std::string bJson = R"({"task_preset":{"subtasks":[{"indoor_point":{"uuid":"r"}}]}})";
  const Case cases[] = {
      {"null", "null", false, {}, ""},
      {"empty", " [ ] ", true, {}, ""},
      {"records", "[" + aJson + "," + bJson + ",null]", true, {a, b, Schedule{}}, ""},
      {"no record after a fault",
       "[" + aJson + R"(,{"uuid":7},)" + bJson + "]",
       true,
       {a},
       R"(cannot read number into text field "uuid")"},
      {"the records before a syntax error", "[" + aJson + ",x]", true, {a}, "parse error at "},
      {"an object", R"({"uuid":"a"})", true, {}, "cannot read object into list"},
      {"a text", R"("a")", true, {}, "cannot read string into list"},
      {"a list item of a wrong kind", R"([[1]])", true, {}, "cannot read array into record"},
      {"nesting too deep",
       "[" + std::string(600, '[') + std::string(600, ']') + "]",
       true,
       {},
       "JSON nesting deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    for (size_t piece : kPieceSizes) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      JsonTextSource source(c.json, piece);
      std::vector<Schedule> items;
      auto listed = readJsonList<Schedule>(source, [&](const Schedule& s) { items.push_back(s); });
      EXPECT_TRUE(items == c.items);
      if (c.error.empty()) {
        ASSERT_TRUE(listed.ok()) << listed.error().message();
        EXPECT_EQ(*listed, c.present);
      } else {
        ASSERT_FALSE(listed.ok());
        EXPECT_EQ(listed.error().message().substr(0, c.error.size()), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace codectest
