// Streamed JSON reading: wherever the pieces of the text are cut, the result is the one of the
// whole text; lists of records are handed on record by record.

#include "codec/json_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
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

// The text read as a free-form value, whole and in pieces of every size, fails with message.
void expectValueFails(const std::string& text, const std::string& message) {
  Value value;
  const auto status = readJsonEveryWay(text, value);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), message);
}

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

// What a text gives read alone on a thread of its own, where no record read before is at hand
// to be read over.
template <class T>
T readAlone(const std::string& text) {
  T out;
  std::thread([&] { EXPECT_TRUE(readJson(text, out).ok()) << text; }).join();
  return out;
}

// Records, lists and texts are read over what an earlier value left in their place: whatever
// came before, a value reads as it reads alone.
TEST(JsonStream, AValueReadOverAnEarlierOneKeepsNothingOfIt) {
  const std::string full =
      R"({"key":"a","KEY":"B","Site":"s","int":-3,"uint":4,"single":1.5,"double":2.5,)"
      R"("flag":true,"quoted":"7.5","opt":"o","ints":[1,2,3],"names":["x","y","z"],)"
      R"("ref":{"name":"r","x":1},"held":{"name":"h","x":2},"free":{"k":[1,"two",null]},)"
      R"("vars":{"v":"w"}})";
  const std::vector<std::string> flats = {
      full,
      "{}",
      // Keys in another order and case: none is where the one before it was.
      R"({"VARS":{"a":"b"},"FREE":1,"Held":{"NAME":"h2"},"Ints":[9],"SITE":"t","KEY":"C",)"
      R"("key":"d"})",
      R"({"key":null,"opt":null,"ints":null,"names":null,"ref":null,"held":null,"free":null,)"
      R"("vars":null})",
      R"({"ints":[5],"names":[],"ref":{},"held":{}})",
      // A later key wins whole.
      R"({"held":{"name":"first","x":3},"held":{"x":4},"ints":[1,2,3],"ints":[7],)"
      R"("names":["a"],"names":["b","c"],"ref":{"name":"n"},"ref":{"x":5}})",
      R"({"other":{"key":"k","ints":[1]},"int":8})",
  };
  const std::vector<std::string> fleets = {
      R"({"uuid":"f","vehicles":[{"uuid":"r1","token":"t1","topics":{"pose":{"name":"p"},)"
      R"("battery":{"name":"b","x":1}},"map_offsets":{"x":2},"variables":{"a":1}},)"
      R"({"uuid":"r2","topics":{"pose":{"name":"q"}}}],"influx_details":{"token":"i",)"
      R"("host":"h"},"topics":[1,2],"variables":{"b":2},"integration_type":"mir"})",
      R"({"vehicles":[{"uuid":"r3"}]})",
      R"({"vehicles":null,"influx_details":{"host":null}})",
      R"({"vehicles":[{},{"topics":{}},{"topics":null,"map_offsets":null}]})",
      "{}",
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));  // the second with the spares of the first
    auto check = [&]<class R>(const std::vector<std::string>& texts, const R*) {
      std::string list = "[";
      std::vector<R> expected;
      for (const std::string& earlier : texts) {
        for (const std::string& later : texts) {
          list += (list.size() > 1 ? "," : "") + earlier + "," + later;
          expected.push_back(readAlone<R>(earlier));
          expected.push_back(readAlone<R>(later));
        }
      }
      list += "]";
      for (size_t piece : {size_t{3}, std::string_view::npos}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        JsonTextSource source(list, piece);
        std::vector<R> items;
        ASSERT_TRUE(readJsonList<R>(source, [&](const R& r) { items.push_back(r); }).ok());
        ASSERT_EQ(items.size(), expected.size());
        for (size_t i = 0; i < items.size(); ++i) {
          EXPECT_TRUE(items[i] == expected[i]) << "item " << i;
        }
        std::vector<R> whole;
        ASSERT_TRUE(readJson(list, whole).ok());
        EXPECT_TRUE(whole == expected);
      }
    };
    check(flats, static_cast<const Flat*>(nullptr));
    check(fleets, static_cast<const Fleet*>(nullptr));
  }
  // The oracle itself: the texts do not all read alike.
  EXPECT_FALSE(readAlone<Flat>(flats[0]) == readAlone<Flat>(flats[2]));
  EXPECT_EQ(readAlone<Flat>(flats[5]).Held.X, 4);
  EXPECT_EQ(readAlone<Flat>(flats[5]).Held.Name, "");
  EXPECT_EQ(readAlone<Flat>(flats[5]).Names, (std::vector<std::string>{"b", "c"}));
}

// White space and records before or between values move the faults behind them: the messages
// give the place in the text as the whole-text reader does, wherever the pieces are cut.
TEST(JsonStream, WhiteSpaceBeforeAndBetweenValuesKeepsThePlaceOfAFault) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // the whole message
  };
  const Case cases[] = {
      {"lines before a fault", "\n\n   x",
       "parse error at line 3, column 4: syntax error while parsing value - invalid literal"},
      {"carriage returns and tabs", "\r\n\t [ {} ,\n  {}  x]",
       "parse error at line 3, column 7: syntax error while parsing array - invalid literal"},
      {"nothing but white space", " \n\n\t",
       "parse error at line 3, column 2: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"a byte order mark after white space", " \xEF\xBB\xBF[]",
       "parse error at line 1, column 2: syntax error while parsing value - invalid literal"},
      {"invalid UTF-8 after white space", "\r\r\xF9[]",
       "parse error at line 1, column 3: syntax error while parsing value - invalid literal"},
      // The byte is read as U+FFFD, whose first byte is that of a mark.
      {"an invalid byte order mark at the start", "\xF9[]",
       "parse error at line 1, column 2: syntax error while parsing value - invalid BOM; must be "
       "0xEF 0xBB 0xBF if given"},
      {"a fault deep in white space",
       "[" + std::string(5000, ' ') + "\n" + std::string(7000, ' ') + "{},{}\n\n  {}]",
       "parse error at line 4, column 3: syntax error while parsing array - unexpected '{'; "
       "expected ']'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectValueFails(c.json, c.error);
    for (size_t piece : kPieceSizes) {
      SCOPED_TRACE("list in pieces of " + std::to_string(piece));
      JsonTextSource source(c.json, piece);
      const auto listed = readJsonList<Schedule>(source, [](const Schedule&) {});
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error().message(), c.error);
    }
  }
  // A byte order mark at the very start is skipped, as white space before it is.
  for (const std::string json : {"\xEF\xBB\xBF[]", "\xEF\xBB\xBF \n [ ]"}) {
    std::optional<std::vector<Schedule>> list;
    ASSERT_TRUE(readJsonEveryWay(json, list).ok());
    EXPECT_EQ(list, std::vector<Schedule>{});
  }
}

// The reader words and places a syntax fault as nlohmann's parser does, whose messages the tool
// has always given: the library reads each text here (valid UTF-8, no number beyond the double
// range) and its message is the one expected, whole and in pieces of every size.
TEST(JsonStream, SyntaxFaultsAreWordedAndPlacedAsTheLibraryDoes) {
  const std::string texts[] = {
      // after a number the library reads the next character and puts it back: a line feed there
      // leaves it at column 0
      "[1\n2]",
      "{\"a\" 12\n}",
      "[1 2]",
      "[-]",
      "[-x]",
      "[1.]",
      "[1.e5]",
      "[1e]",
      "[1e+]",
      "[1E-x]",
      "[01]",
      "[1e5e]",
      "[1.5.]",
      "[+1]",
      "[.5]",
      "-",
      "1 x",
      // literals cut or misspelt, at the end of the text or of a line
      "[tru]",
      "[tru",
      "[nul\n]",
      "[fals e]",
      "[nulll]",
      "truex",
      "[true false]",
      // texts: escapes, surrogates, control characters, the end of the text inside one
      "[\"a",
      "[\"a\\",
      "[\"a\\x\"]",
      "[\"\\u12\"]",
      "[\"\\u12G4\"]",
      "[\"\\uD800\"]",
      "[\"\\uD800\\n\"]",
      "[\"\\uD800\\u0041\"]",
      "[\"\\uD800u\"]",
      "[\"\\uDC00\"]",
      "[\"\\uD800\\",
      "[\"a\nb\"]",
      "[\"a\tb\"]",
      "[\"\x01\"]",
      "[\"\x1F\"]",
      "{\"a\":\"b\x7F\x1B\"}",
      // structure
      "",
      "   ",
      "[",
      "[1,",
      "[1,]",
      "{",
      "{,",
      "{\"a\"",
      "{\"a\":",
      "{\"a\":1,}",
      "{\"a\":1 \"b\"}",
      "{1:2}",
      "{\"a\"::1}",
      "[}",
      "{]",
      "[]]",
      "{}}",
      "[] []",
      ":",
      ",",
      "]",
      "\n\n  }",
      "[\n\r\n\t {\"k\": [1, 2,\n   3 x]}]",
      // a zero byte outside a text is read as the end of the text; what follows is never read
      std::string("[1,\0 2]", 7),
      std::string("\0", 1),
      // byte order marks, and three-byte characters that start like one
      "\xEF\xBB\xBF",
      "\xEF\xBB\xBF\xEF\xBB\xBF[]",
      " \xEF\xBB\xBF[]",
      "\xEF\xBC\x81[]",
      "\xEF\xBB\x80[]",
      "[\"\xE2\x82\xAC\" \xE2\x82\xAC]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string expected;
    try {
      const nlohmann::json doc = nlohmann::json::parse(text);
      ADD_FAILURE() << "the library reads it: " << doc.dump();
      continue;
    } catch (const nlohmann::json::parse_error& e) {
      expected = orvel::codec::detail::parseErrorMessage(e.what());
    }
    expectValueFails(text, expected);
  }
  // What follows a zero byte after a whole value is never read.
  for (const std::string& text : {std::string("[1]\0x", 5), std::string("{} \0 {", 6)}) {
    Value value;
    EXPECT_TRUE(readJsonEveryWay(text, value).ok()) << ::testing::PrintToString(text);
  }
}

// A number beyond the double range is a fault of the field it fills, read in the place of a 0:
// a syntax fault later on its line is placed as if the 0 stood there. A run of number characters
// that holds such a number and is no number itself is the library's number overflow.
TEST(JsonStream, NumbersBeyondTheDoubleRangeCountAsOneCharacter) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {"[1e999 x]",
       "parse error at line 1, column 4: syntax error while parsing array - invalid literal"},
      {"[-1e999, 1e400 2]",
       "parse error at line 1, column 7: syntax error while parsing array - unexpected number "
       "literal; expected ']'"},
      {"[1e999\n x]",
       "parse error at line 2, column 2: syntax error while parsing array - invalid literal"},
      {"[1e999-5]", "number overflow parsing '1e999'"},
      {"[1e999e]", "number overflow parsing '1e999'"},
      // the second number continues the run of the first: neither is read as 0
      {"[1-1e999 x]",
       "parse error at line 1, column 8: syntax error while parsing array - unexpected number "
       "literal; expected ']'"},
      {"[" + std::string(400, '9') + " x]",
       "parse error at line 1, column 4: syntax error while parsing array - invalid literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    expectValueFails(c.json, c.error);
  }
}

}  // namespace
}  // namespace codectest
