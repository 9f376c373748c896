/*
 * Fixes the exact text the JSON writer gives for free-form values, records, lists and optionals,
 * then checks that a filled record comes back equal after a write and a read. Expected results are
 * whole strings, so key order, spacing and number spelling all count. Which record members are
 * left out or quoted follows from the flags in the Schema specializations of records.hpp.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec/json.hpp"
#include "unit/codec/every_way.hpp"
#include "unit/codec/records.hpp"

namespace codectest {
namespace {

using orvel::codec::writeJson;

TEST(JsonWrite, EscapesText) {
  const std::string text =
      "q\" b\\ n\n r\r t\t \x01\x1f <a href='x'>&amp; \xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9 "
      "\xF0\x9F\x98\x80 bad\xff\xc3";
  EXPECT_EQ(writeJsonEveryWay(Value(text)), R"("q\" b\\ n\n r\r t\t \u0001\u001f)"
                                            R"( \u003ca href='x'\u003e\u0026amp; \u2028\u2029 )"
                                            "\xC3\xA9 \xF0\x9F\x98\x80"
                                            R"( bad\ufffd\ufffd")");
}

// DEL and the C1 controls, which a terminal obeys as it does ESC, are escaped too; their
// neighbours are not.
TEST(JsonWrite, EscapesDelAndC1Controls) {
  struct Case {
    const char* text;
    const char* json;
  };
  // C2 80 to C2 9F encode U+0080 to U+009F. Literals are split before "2J" and "b" because a hex
  // escape would otherwise swallow the next hex digit.
  const Case cases[] = {
      {"~", R"("~")"},
      {"\x7f", R"("\u007f")"},
      {"\xC2\x80", R"("\u0080")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\x9B" "2J", R"("\u009b2J")"},
      {"\xC2\x9F", R"("\u009f")"},
      {"\xC2\xA0", "\"\xC2\xA0\""},
      {"a\x7f\xC2\x9D" "b", R"("a\u007f\u009db")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writeJsonEveryWay(Value(std::string(c.text))), c.json) << c.json;
  }
}

TEST(JsonWrite, NumberForms) {
  struct Case {
    double value;
    const char* json;
  };
  // Exponents start below 1e-6 and at 1e21, so 1e20 is spelled out in full. 9007199254740993 is
  // 2^53 + 1, which a double cannot hold, so the literal itself already rounds to ...992.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {5, "5"},
      {-10, "-10"},
      {1234567, "1234567"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-300, "1e-300"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeJsonEveryWay(Value(c.value)), c.json) << c.json;
  }
}

TEST(JsonWrite, SinglesAtSinglePrecision) {
  MapDesc m;
  // Widened to double, 0.05f would print as 0.05000000074505806; the digits must be the shortest
  // that identify the float.
  m.Resolution = 0.05f;
  m.Origin = {-10.0f, 0.1f, 2.5e6f, 1e-7f, 1e21f, 1e-6f};
  m.Occupied = 0.65f;
  m.OriginX = 0.1f;
  EXPECT_EQ(writeJsonEveryWay(m),
            R"({"resolution":"0.05","origin":[-10,0.1,2500000,1e-7,1e+21,0.000001],)"
            R"("occupied_thresh":"0.65","origin_x":"0.1"})");
}

TEST(JsonWrite, OmissionsNullsAndEmptyCollections) {
  // OriginX is the one member without kOmitEmptyJson, so its zero is still written.
  EXPECT_EQ(writeJsonEveryWay(MapDesc{}), R"({"origin_x":"0"})");

  Fleet absent;
  EXPECT_EQ(
      writeJsonEveryWay(absent),
      R"({"uuid":"","fleet":"","topics":null,"vehicles":null,)"
      R"("influx_details":{"token":null,"host":null},"variables":null,"integration_type":""})");

  // Present but empty members must stay distinct from the unset ones above: {}, [] and "" instead
  // of null.
  Fleet empty;
  empty.Robots.emplace();
  empty.Variables.emplace();
  empty.Topics = ValueMap{};
  empty.InfluxDetails.Token = "";
  EXPECT_EQ(writeJsonEveryWay(empty),
            R"({"uuid":"","fleet":"","topics":{},"vehicles":[],)"
            R"("influx_details":{"token":"","host":null},"variables":{},"integration_type":""})");
}

TEST(JsonWrite, RecordsInFieldOrderMapsInByteOrder) {
  Fleet f;
  f.Name = "f";
  Robot r;
  r.UUID = "u";
  r.Offsets = Inner{"", 1.5};
  // Byte order puts "B" (0x42) before "a10", "a10" before "a2" since '1' < '2', and the key
  // starting with 0xC3 last.
  r.Variables = ValueMap{{"b", 1.0}, {"B", true}, {"a10", Value()}, {"a2", "x"}, {"\xC3\xA9", 2.0}};
  f.Robots = std::vector<Robot>{r, Robot{}};
  f.Topics = ValueMap{{"z", Value::List{1.0, "s", ValueMap{{"k", false}}}}, {"a", Value()}};
  EXPECT_EQ(
      writeJsonEveryWay(f),
      R"({"uuid":"","fleet":"f","topics":{"a":null,"z":[1,"s",{"k":false}]},"vehicles":[)"
      R"({"uuid":"u","token":"","topics":null,"map_offsets":{"name":"","x":1.5},)"
      R"("variables":{"B":true,"a10":null,"a2":"x","b":1,)"
      "\"\xC3\xA9\":2}},"
      R"({"uuid":"","token":"","topics":null,"variables":null}],)"
      R"("influx_details":{"token":null,"host":null},"variables":null,"integration_type":""})");
}

TEST(JsonWrite, TopLevelShapes) {
  EXPECT_EQ(writeJsonEveryWay(std::optional<Inner>{}), "null");
  EXPECT_EQ(writeJsonEveryWay(std::optional<std::vector<Inner>>{}), "null");
  EXPECT_EQ(writeJsonEveryWay(std::optional<std::vector<Inner>>{std::vector<Inner>{}}), "[]");
  EXPECT_EQ(writeJsonEveryWay(std::vector<Inner>{{"a", 1}, {"b", 0.5}}),
            R"([{"name":"a","x":1},{"name":"b","x":0.5}])");
  EXPECT_EQ(writeJsonEveryWay(Value()), "null");
}

TEST(JsonWrite, ReadsBackTheSameRecord) {
  Flat f;
  f.Lower = "l\u00e9<&>\n";
  // Written as a difference because 2147483648 does not fit an int.
  f.Int = -2147483647 - 1;
  f.Uint = 4294967295u;
  f.Single = 3.4028235e38f;
  // The smallest positive double, which is lost if either direction drops digits or flushes
  // subnormals to zero.
  f.Double = 4.9e-324;
  f.Flag = true;
  f.Quoted = 1e-20f;
  f.Opt = "";
  f.Ints = {1, -1};
  f.Names = std::vector<std::string>{};
  f.Ref = Inner{"r", -0.5};
  f.Free = Value::List{1e300, "x", Value()};
  f.Vars = ValueMap{{"k", ValueMap{}}};
  Flat back;
  const auto status = readJsonEveryWay(writeJsonEveryWay(f), back);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(back == f) << writeJsonEveryWay(back);
}

}  // namespace
}  // namespace codectest
