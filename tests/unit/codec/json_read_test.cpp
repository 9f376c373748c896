/*
 * Checks how JSON text fills records, lists and free-form values, and how a read that fails words
 * its error. Each text goes through readJsonEveryWay, which reads it whole, repeats the read from
 * pieces of six sizes and, for lists of records, item by item, and fails the test where any of
 * these disagree. It hands back the status and value of the whole read, so a test compares just
 * that one result with its golden. The accepted texts and their expected records come from a table
 * built once, and the tests of refusals hold their own texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "codec/json.hpp"
#include "unit/codec/every_way.hpp"
#include "unit/codec/records.hpp"

namespace codectest {
namespace {

// A row names only the fields its text sets, as changes to an empty record. A row whose function
// does nothing therefore says that the text fills no field.
struct JsonReadCase {
  const char* name;
  std::string json;
  std::function<void(Flat&)> expect;  // applied to an empty record
};

// The table is a function-local static: it is built on the first call and outlives the callers,
// which keeps the returned reference valid.
const std::vector<JsonReadCase>& readCases() {
  static const std::vector<JsonReadCase> cases = {
      {"exact key", R"({"key":"a"})", [](Flat& f) { f.Lower = "a"; }},
      {"exact key in capitals", R"({"KEY":"b"})", [](Flat& f) { f.Upper = "b"; }},
      {"other case goes to first match", R"({"Key":"c"})", [](Flat& f) { f.Lower = "c"; }},
      {"capitalised key in lower case", R"({"site":"s"})", [](Flat& f) { f.Site = "s"; }},
      {"later key wins", R"({"key":"a","kEy":"b"})", [](Flat& f) { f.Lower = "b"; }},
      {"later null wins", R"({"opt":"a","opt":null})", [](Flat&) {}},
      {"later record replaces", R"({"held":{"name":"a"},"held":{"x":2}})",
       [](Flat& f) { f.Held.X = 2; }},
      {"unknown keys ignored", R"({"nope":{"deep":[1,{"x":1e999}]},"int":7})",
       [](Flat& f) { f.Int = 7; }},
      {"key without JSON form ignored", R"({"":"x","yaml_only":"y"})", [](Flat&) {}},
      {"nulls leave fields empty",
       R"({"key":null,"int":null,"uint":null,"single":null,"double":null,"flag":null,
           "quoted":null,"opt":null,"ints":null,"names":null,"ref":null,"held":null,
           "free":null,"vars":null})",
       [](Flat&) {}},
      {"present but empty", R"({"opt":"","names":[],"ref":{},"vars":{}})",
       [](Flat& f) {
         // An empty value is not an absent one. Each emplace() makes the optional present with
         // nothing in it, while the nulls of the row above leave it without a value.
         f.Opt = "";
         f.Names.emplace();
         f.Ref.emplace();
         f.Vars.emplace();
       }},
      {"white space around the value", " \n\t{\"flag\":true}\r\n ", [](Flat& f) { f.Flag = true; }},
      {"integer limits", R"({"int":-2147483648,"uint":4294967295})",
       [](Flat& f) {
         // These are the last values that fit. One step further, -2147483649 and 4294967296 are
         // out of range in WrongKindsFailTheRead.
         f.Int = std::numeric_limits<int32_t>::min();
         f.Uint = std::numeric_limits<uint32_t>::max();
       }},
      {"negative zero integer", R"({"int":-0})", [](Flat&) {}},
      // 1 + 2^-24 + a little: nearest single is 1 + 2^-23; rounding through a double would land
      // on the midpoint 1 + 2^-24 and tie down to 1.
      {"single rounded once from the text", R"({"single":1.0000000596046447762579})",
       [](Flat& f) { f.Single = std::nextafter(1.0f, 2.0f); }},
      {"single", R"({"single":0.1,"double":0.1})",
       [](Flat& f) {
         // The same text gives two different values, since 0.1f and 0.1 are each the nearest of
         // their own precision.
         f.Single = 0.1f;
         f.Double = 0.1;
       }},
      {"underflow reads as zero", R"({"single":1e-50,"double":-1e-400})",
       [](Flat& f) { f.Double = -0.0; }},
      {"subnormal single", R"({"single":1e-40})", [](Flat& f) { f.Single = 1e-40f; }},
      {"number in a string", R"({"quoted":"0.05"})", [](Flat& f) { f.Quoted = 0.05f; }},
      {"lists", R"({"ints":[3,1],"names":["a","b"]})",
       [](Flat& f) {
         f.Ints = {3, 1};
         f.Names = std::vector<std::string>{"a", "b"};
       }},
      {"records", R"({"ref":{"NAME":"r","x":1.5},"held":{"name":"h"}})",
       [](Flat& f) {
         // Keys match in any case inside nested records too, so "NAME" fills the name. Held gets
         // no x and keeps its empty value.
         f.Ref = Inner{"r", 1.5};
         f.Held.Name = "h";
       }},
      {"free-form keeps structure and key case",
       R"({"free":{"Mixed":[1,2.5,"x",true,null,{}]},"vars":{"K":{"k":[]},"K":1}})",
       [](Flat& f) {
         f.Free = ValueMap{{"Mixed", Value::List{1.0, 2.5, "x", true, Value(), ValueMap{}}}};
         // The second "K" replaces the first whole: the object holding the list is gone and just
         // the number 1 remains.
         f.Vars = ValueMap{{"K", 1.0}};
       }},
      {"big free-form integer loses precision", R"({"free":9007199254740993})",
       [](Flat& f) { f.Free = 9007199254740992.0; }},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"key\":\"a\xff\xc3(b\",\"vars\":{\"\xfe\":\"\xed\xa0\x80\"}}",
       [](Flat& f) {
         // The byte FF starts no character and becomes one U+FFFD. C3 needs a continuation byte
         // but meets "(", so C3 alone is replaced and "(" stays.
         f.Lower = "a\xEF\xBF\xBD\xEF\xBF\xBD(b";
         // ED A0 80 would encode a surrogate, which UTF-8 forbids, so each of its three bytes is
         // replaced on its own. Map keys are repaired like texts.
         f.Vars = ValueMap{{"\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}};
       }},
      {"escapes", R"({"key":"\u00e9\n\"\\\/\ud83d\ude00"})",
       [](Flat& f) { f.Lower = "\xC3\xA9\n\"\\/\xF0\x9F\x98\x80"; }},
  };
  return cases;
}

TEST(JsonRead, FillsFieldsByTheReadingRules) {
  for (const auto& c : readCases()) {
    SCOPED_TRACE(c.name);
    Flat got;
    got.Lower = "stale";  // reading starts from an empty record
    const auto status = readJsonEveryWay(c.json, got);
    ASSERT_TRUE(status.ok()) << status.error().message();
    Flat want;
    c.expect(want);
    EXPECT_TRUE(got == want);
    // 0.0 == -0.0 holds, so the comparison above cannot tell whether -1e-400 kept its sign.
    EXPECT_EQ(std::signbit(got.Double), std::signbit(want.Double));
    // readJsonEveryWay compares the streamed values with == and misses the sign as well, so one
    // more read, byte by byte, checks it.
    orvel::codec::JsonTextSource pieces(c.json, 1);
    Flat streamed;
    ASSERT_TRUE(orvel::codec::readJson(pieces, streamed).ok());
    EXPECT_EQ(std::signbit(streamed.Double), std::signbit(want.Double));
  }
}

struct JsonFaultCase {
  std::string json;
  std::string message;  // the whole error message
};

TEST(JsonRead, WrongKindsFailTheRead) {
  // Integer fields go by how the number is written: 1.0 and 1e2 are refused although their values
  // are whole. The sign counts too, so -0 is refused for an unsigned field but reads as 0 in a
  // signed one. 3.4028236e38 lies just beyond the point where rounding still gives the largest
  // single. A fault in a list item names the list's field, one in a nested record names the inner
  // field without a path, and one at the top level names no field.
  const std::vector<JsonFaultCase> cases = {
      {R"({"key":1})", R"(cannot read number into text field "key")"},
      {R"({"opt":false})", R"(cannot read boolean into text field "opt")"},
      {R"({"flag":"true"})", R"(cannot read string into boolean field "flag")"},
      {R"({"int":"1"})", R"(cannot read string into integer field "int")"},
      {R"({"int":1.5})", R"(cannot read number 1.5 into integer field "int")"},
      {R"({"int":1e2})", R"(cannot read number 1e2 into integer field "int")"},
      {R"({"int":1.0})", R"(cannot read number 1.0 into integer field "int")"},
      {R"({"int":2147483648})", R"(number 2147483648 is out of range for integer field "int")"},
      {R"({"int":-2147483649})", R"(number -2147483649 is out of range for integer field "int")"},
      {R"({"uint":-1})", R"(cannot read number -1 into unsigned integer field "uint")"},
      {R"({"uint":-0})", R"(cannot read number -0 into unsigned integer field "uint")"},
      {R"({"uint":4294967296})",
       R"(number 4294967296 is out of range for unsigned integer field "uint")"},
      {R"({"single":1e40})",
       R"(number 1e40 is out of range for single-precision number field "single")"},
      {R"({"single":3.4028236e38})",
       R"(number 3.4028236e38 is out of range for single-precision number field "single")"},
      {R"({"double":-1e309})", R"(number -1e309 is out of range for number field "double")"},
      {R"({"free":[1e400]})", R"(number 1e400 is out of range for number field "free")"},
      {R"({"quoted":0.05})", R"(cannot read number into quoted number field "quoted")"},
      {R"({"quoted":"abc"})", R"(cannot read string into quoted number field "quoted")"},
      {R"({"quoted":" 1"})", R"(cannot read string into quoted number field "quoted")"},
      {R"({"quoted":""})", R"(cannot read string into quoted number field "quoted")"},
      {R"({"ints":"1"})", R"(cannot read string into list field "ints")"},
      {R"({"ints":[1,"2"]})", R"(cannot read string into integer field "ints")"},
      {R"({"names":{}})", R"(cannot read object into list field "names")"},
      {R"({"ref":[]})", R"(cannot read array into record field "ref")"},
      {R"({"held":"x"})", R"(cannot read string into record field "held")"},
      {R"({"held":{"name":2}})", R"(cannot read number into text field "name")"},
      {R"({"vars":[1]})", R"(cannot read array into map field "vars")"},
      {R"([])", R"(cannot read array into record)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Flat f;
    const auto status = readJsonEveryWay(c.json, f);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.message);
  }
}

// A value of the wrong kind does not stop the read. The text holds three faults, in "key", "int"
// and "ints", and just the first is reported.
TEST(JsonRead, ReportsTheFirstFaultAndFillsTheRest) {
  Flat f;
  const auto status =
      readJsonEveryWay(R"({"key":1,"int":1.5,"site":"s","ints":[1,"x",3],"flag":true})", f);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), R"(cannot read number into text field "key")");
  EXPECT_EQ(f.Site, "s");
  // The refused item keeps its place as 0, so the 3 after it stays third.
  EXPECT_EQ(f.Ints, (std::vector<int32_t>{1, 0, 3}));
  EXPECT_TRUE(f.Flag);
}

TEST(JsonRead, RefusesMalformedText) {
  // Some of these, such as "{}{}" and "{} x", begin with a whole value: the read must go on to the
  // end of the text to refuse them.
  for (const std::string json :
       {"", "   ", "{", "{}{}", "{} x", "[1,]", "{'a':1}", "nul", "{\"a\":01}", "{\"a\":1.}",
        "{\"a\":+1}", "// c\n{}", "{\"a\":\"\x01\"}", "\"\\x\"", "[1 2]"}) {
    SCOPED_TRACE(json);
    Flat f;
    EXPECT_FALSE(readJsonEveryWay(json, f).ok());
  }
}

TEST(JsonRead, RefusesNestingTooDeepToDecode) {
  Value v;
  // The brackets balance, so the depth is the one reason to refuse this text. The refusal must
  // come as a status, not as an exhausted stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(readJsonEveryWay(deep, v).ok());
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(readJsonEveryWay(fine, v).ok());
}

TEST(JsonRead, ParserMessageQuotesNoPartOfTheText) {
  Flat f;
  // The raw control byte sits in the same string right after the token, so a message quoting what
  // was last read would show it.
  const auto status = readJsonEveryWay("{\"key\":\"s3cr3t-token\x01\"}", f);
  ASSERT_FALSE(status.ok());
  // The message must still give the place of the fault, which an empty or generic one would not.
  EXPECT_NE(status.error().message().find("line 1"), std::string::npos) << status.error().message();
  EXPECT_EQ(status.error().message().find("s3cr3t"), std::string::npos) << status.error().message();
}

TEST(JsonRead, TopLevelShapes) {
  // Starts with a value, so that null is seen to clear it.
  std::optional<Inner> maybe = Inner{};
  ASSERT_TRUE(readJsonEveryWay("null", maybe).ok());
  EXPECT_FALSE(maybe.has_value());
  ASSERT_TRUE(readJsonEveryWay(R"({"Name":"n"})", maybe).ok());
  EXPECT_EQ(maybe, (Inner{"n", 0}));

  std::optional<std::vector<Inner>> list;
  ASSERT_TRUE(readJsonEveryWay("null", list).ok());
  EXPECT_FALSE(list.has_value());
  ASSERT_TRUE(readJsonEveryWay("[]", list).ok());
  // An optional without a value never equals a vector, so this tells "[]" from the null above.
  EXPECT_EQ(list, std::vector<Inner>{});
  ASSERT_TRUE(readJsonEveryWay(R"([{"x":1},null])", list).ok());
  // A null item is not skipped: it becomes an empty record and the list keeps its length.
  EXPECT_EQ(list, (std::vector<Inner>{{"", 1}, {}}));

  // A plain list has no absent state, so null reads as an empty list and the stale item must go.
  // An object is still refused.
  std::vector<Inner> plain{{"stale", 0}};
  ASSERT_TRUE(readJsonEveryWay("null", plain).ok());
  EXPECT_TRUE(plain.empty());
  EXPECT_FALSE(readJsonEveryWay("{}", plain).ok());

  Inner record{"stale", 1};
  // Null is no fault for a record either: it leaves the record empty, with both stale fields
  // reset.
  ASSERT_TRUE(readJsonEveryWay("null", record).ok());
  EXPECT_EQ(record, Inner{});

  Value v;
  ASSERT_TRUE(readJsonEveryWay(R"( [1,"a"] )", v).ok());
  EXPECT_EQ(v, (Value::List{1.0, "a"}));
}

}  // namespace
}  // namespace codectest
