/*
 * Pins down the exact text the YAML writer produces, by comparing whole documents, indentation and
 * final line break included. Each test builds a record or a free-form Value, passes it through
 * writeYamlEveryWay with a layout and compares the returned string. The larger records show how
 * the two layouts place nested lists, mappings and literal blocks; the later tests take single
 * rules such as empty values, number forms and key order. Nothing is read back here, so a change
 * to the expected text says nothing by itself about whether readers still understand it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec/yaml.hpp"
#include "unit/codec/every_way.hpp"
#include "unit/codec/records.hpp"

namespace codectest {
namespace {

using orvel::codec::writeYaml;
using orvel::codec::YamlLayout;

// One filled schedule and one left at its defaults, shared by the two layout tests so that their
// expected texts differ only in indentation. The subtask variable is reused, which works because
// the list holds copies; the preset is likewise copied into the schedule, so it has to be complete
// before that assignment.
std::vector<Schedule> sampleSchedules() {
  Schedule s;
  s.UUID = "a";
  s.WeekDays = {1, 7};
  Preset p;
  p.Title = "yes";
  p.AutoConfirm = true;
  Subtask st;
  st.Index = 1;
  st.IndoorPoint = Point{"p", 2.5e6f, -2};
  p.Subtasks = {st};
  st.Index = 2;
  st.IndoorPoint = Point{"q", 0.5f, 1e-5f};
  p.Subtasks.push_back(st);
  s.Task = p;
  return {s, Schedule{}};
}

// Nested blocks start at the next multiple of four columns, not four past their parent: week_days
// at column 2 has its items at 4, subtasks at 4 has them at 8, and indoor_point at 10 has its
// fields at 12.
TEST(YamlWrite, SchedulesFourSpace) {
  EXPECT_EQ(writeYamlEveryWay(sampleSchedules(), YamlLayout::FourSpace),
            R"(- uuid: a
  week_days:
    - 1
    - 7
  vehicle: null
  task_preset:
    title: "yes"
    auto_confirmation: true
    subtasks:
        - index: 1
          indoor_point:
            uuid: p
            x_coordinate: 2.5e+06
            y_coordinate: -2
        - index: 2
          indoor_point:
            uuid: q
            x_coordinate: 0.5
            y_coordinate: 1.0e-05
- uuid: ""
  week_days: []
  vehicle: null
  task_preset: null
)");
}

// Here the dashes of a list stand in the same column as its key, while the fields of a nested
// mapping go two columns deeper: subtasks and its dashes are both at column 4, indoor_point is at
// 6 and its uuid at 8.
TEST(YamlWrite, SchedulesTwoSpace) {
  EXPECT_EQ(writeYamlEveryWay(sampleSchedules(), YamlLayout::TwoSpace),
            R"(- uuid: a
  week_days:
  - 1
  - 7
  vehicle: null
  task_preset:
    title: "yes"
    auto_confirmation: true
    subtasks:
    - index: 1
      indoor_point:
        uuid: p
        x_coordinate: 2.5e+06
        y_coordinate: -2
    - index: 2
      indoor_point:
        uuid: q
        x_coordinate: 0.5
        y_coordinate: 1.0e-05
- uuid: ""
  week_days: []
  vehicle: null
  task_preset: null
)");
}

TEST(YamlWrite, MapDescriptionFourSpace) {
  MapDesc m;
  m.Image = "maps/orvel_map_gen.pgm";
  m.Mode = "trinary";
  m.Resolution = 0.05f;
  m.Origin = {-10, -10, 0};
  m.Occupied = 0.65f;
  // A text that looks like a number, so it must come out quoted, unlike the real numbers around
  // it.
  m.Version = "3";
  m.OriginX = 7;  // no YAML form
  EXPECT_EQ(writeYamlEveryWay(m, YamlLayout::FourSpace), R"(image: maps/orvel_map_gen.pgm
mode: trinary
resolution: 0.05
origin:
    - -10
    - -10
    - 0
negate: 0
occupied_thresh: 0.65
version: "3"
)");
  // Fields left at their defaults are still written, the empty list in its inline form.
  EXPECT_EQ(writeYamlEveryWay(MapDesc{}, YamlLayout::FourSpace), R"(image: ""
mode: ""
resolution: 0
origin: []
negate: 0
occupied_thresh: 0
version: ""
)");
}

TEST(YamlWrite, LiteralBlocksKeepLineBreaksExactly) {
  Texts t;
  t.Top = "-----BEGIN KEY-----\nMIIB\n-----END KEY-----\n";
  // One text for each block header. A single final break needs only "|", none gives "|-", and more
  // than one, or a text that is just a break, gives "|+". A text that starts with a space or a
  // break also needs the digit 2, since a reader would otherwise take the indentation from the
  // first line and lose the leading space.
  t.Items = {"no end\nbreak", " lead\nx\n", "two\n\n", "\n"};
  t.Nested = {Holder{"a\nb\n", {"c\nd"}}};
  t.Version = 3;
  EXPECT_EQ(writeYamlEveryWay(t, YamlLayout::FourSpace), R"(top: |
    -----BEGIN KEY-----
    MIIB
    -----END KEY-----
items:
    - |-
      no end
      break
    - |2
       lead
      x
    - |+
      two

    - |2+

nested:
    - text: |
        a
        b
      more:
        - |-
          c
          d
version: 3
)");
  EXPECT_EQ(writeYamlEveryWay(t, YamlLayout::TwoSpace), R"(top: |
  -----BEGIN KEY-----
  MIIB
  -----END KEY-----
items:
- |-
  no end
  break
- |2
   lead
  x
- |+
  two

- |2+

nested:
- text: |
    a
    b
  more:
  - |-
    c
    d
version: 3
)");
}

TEST(YamlWrite, FleetTwoSpace) {
  Fleet f;
  f.Name = "fleet one";
  f.Topics = ValueMap{{"pose", ValueMap{{"topic", "/pose"}, {"rate", 10.0}}},
                      {"list", Value::List{ValueMap{{"a", 1234567.0}}, Value::List{}, Value()}}};
  // Only the uuid is set: the token is still written as an empty text, but the unset topics,
  // map_offsets and variables are left out. The full robot's Topics is set yet empty, and so
  // appears as {}. The unset influx_details fields, in contrast, are written as null.
  Robot bare;
  bare.UUID = "r1";
  Robot full;
  full.UUID = "r2";
  full.Token = "t";
  full.Topic = Topics{};
  full.Offsets = Inner{"", 1.5};
  full.Variables = ValueMap{{"item10", true}, {"item2", "on"}};
  f.Robots = std::vector<Robot>{bare, full};
  f.Integration = "keenon";
  EXPECT_EQ(writeYamlEveryWay(f, YamlLayout::TwoSpace), R"(fleet: fleet one
topics:
  list:
  - a: 1.234567e+06
  - []
  - null
  pose:
    rate: 10
    topic: /pose
vehicles:
- uuid: r1
  token: ""
- uuid: r2
  token: t
  topics: {}
  map_offsets:
    name: ""
    x_offset: 1.5
  variables:
    item2: "on"
    item10: true
influx_details:
  token: null
  host: null
variables: {}
integration_type: keenon
)");
}

TEST(YamlWrite, TopLevelShapes) {
  for (auto layout : {YamlLayout::TwoSpace, YamlLayout::FourSpace}) {
    EXPECT_EQ(writeYamlEveryWay(std::vector<Inner>{}, layout), "[]\n");
    // A missing list is written like an empty one, whereas a missing record becomes null.
    EXPECT_EQ(writeYamlEveryWay(std::optional<std::vector<Inner>>{}, layout), "[]\n");
    EXPECT_EQ(writeYamlEveryWay(std::optional<Inner>{}, layout), "null\n");
    EXPECT_EQ(writeYamlEveryWay(Value(), layout), "null\n");
    EXPECT_EQ(writeYamlEveryWay(Value(ValueMap{}), layout), "{}\n");
    EXPECT_EQ(writeYamlEveryWay(Value("yes"), layout), "\"yes\"\n");
    EXPECT_EQ(writeYamlEveryWay(Topics{}, layout), "{}\n");
  }
  // A literal block is indented by the layout's width even at the top level, where it has no
  // parent key.
  EXPECT_EQ(writeYamlEveryWay(Value("a\nb\n"), YamlLayout::FourSpace), "|\n    a\n    b\n");
  // Each inner list wrapped in a Value: clang reads List{aList} as a copy of aList, not as a
  // one-item list.
  EXPECT_EQ(writeYamlEveryWay(Value(Value::List{Value(Value::List{1.0, Value(Value::List{2.0})})}),
                              YamlLayout::FourSpace),
            "- - 1\n  - - 2\n");
}

TEST(YamlWrite, NumberForms) {
  struct Case {
    double value;
    const char* yaml;
  };
  // The pairs 999999 and 1e6, and 0.0001 and 0.00001, mark where plain digits give way to an
  // exponent. With an exponent the mantissa keeps a point, because YAML 1.1 readers such as PyYAML
  // take 1e+06 for text.
  const Case doubles[] = {
      {0, "0"},
      {100000, "100000"},
      {-10, "-10"},
      {123456.5, "123456.5"},
      {999999, "999999"},
      {1e6, "1.0e+06"},
      {1234567, "1.234567e+06"},
      {2.5e6, "2.5e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1.0e-05"},
      {1.5e-7, "1.5e-07"},
      {-3e-5, "-3.0e-05"},
      {0.1, "0.1"},
      {1e21, "1.0e+21"},
      {1e100, "1.0e+100"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {-std::numeric_limits<double>::infinity(), "-.inf"},
      {std::numeric_limits<double>::quiet_NaN(), ".nan"},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(writeYamlEveryWay(Value(c.value), YamlLayout::FourSpace), std::string(c.yaml) + "\n");
  }
  struct SingleCase {
    float value;
    const char* yaml;
  };
  // Floats get the digits a float needs: 0.1f widened to double would print as
  // 0.10000000149011612.
  const SingleCase singles[] = {
      {0.1f, "0.1"},
      {0.05f, "0.05"},
      {2.5e6f, "2.5e+06"},
      {16777216, "1.6777216e+07"},
      {3.4028235e38f, "3.4028235e+38"},
      {-10, "-10"},
      {1e-5f, "1.0e-05"},
  };
  for (const auto& c : singles) {
    Point p;
    p.X = c.value;
    EXPECT_EQ(writeYamlEveryWay(p, YamlLayout::TwoSpace),
              "uuid: \"\"\nx_coordinate: " + std::string(c.yaml) + "\ny_coordinate: 0\n");
  }
}

TEST(YamlWrite, MapKeysInNaturalOrder) {
  ValueMap m;
  // The keys go in unsorted. Runs of digits compare as numbers, so item2 comes before item10,
  // which byte order would reverse; when the numbers are equal, fewer leading zeros come first, as
  // in x1, x01, x001. The underscore sorts before letters, so a_ precedes aB.
  for (const char* key : {"item10", "item2", "item1", "b", "aB", "a_", "A", "x01", "x1", "x001"}) {
    m[key] = Value(true);
  }
  EXPECT_EQ(writeYamlEveryWay(Value(m), YamlLayout::TwoSpace),
            "A: true\na_: true\naB: true\nb: true\nitem1: true\nitem2: true\nitem10: true\n"
            "x1: true\nx01: true\nx001: true\n");
}

}  // namespace
}  // namespace codectest
