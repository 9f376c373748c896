#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec/yaml.hpp"
#include "codec/yaml_style.hpp"
#include "unit/codec/every_way.hpp"
#include "unit/codec/records.hpp"

namespace codectest {
namespace {

using orvel::codec::writeYaml;
using orvel::codec::YamlLayout;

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
    EXPECT_EQ(writeYamlEveryWay(std::optional<std::vector<Inner>>{}, layout), "[]\n");
    EXPECT_EQ(writeYamlEveryWay(std::optional<Inner>{}, layout), "null\n");
    EXPECT_EQ(writeYamlEveryWay(Value(), layout), "null\n");
    EXPECT_EQ(writeYamlEveryWay(Value(ValueMap{}), layout), "{}\n");
    EXPECT_EQ(writeYamlEveryWay(Value("yes"), layout), "\"yes\"\n");
    EXPECT_EQ(writeYamlEveryWay(Topics{}, layout), "{}\n");
  }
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
  for (const char* key : {"item10", "item2", "item1", "b", "aB", "a_", "A", "x01", "x1", "x001"}) {
    m[key] = Value(true);
  }
  EXPECT_EQ(writeYamlEveryWay(Value(m), YamlLayout::TwoSpace),
            "A: true\na_: true\naB: true\nb: true\nitem1: true\nitem2: true\nitem10: true\n"
            "x1: true\nx01: true\nx001: true\n");
}

// The style each text gets; PyYamlRoundTrip checks that a YAML 1.1 reader agrees.
TEST(YamlWrite, QuotesTextOnlyWhereNeeded) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"a:b", "a:b"},
      {"-x", "-x"},
      {"?x", "?x"},
      {"a#b", "a#b"},
      {"http://h/p?q#f", "http://h/p?q#f"},
      {"1.2.3", "1.2.3"},
      {"0:30", "0:30"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"", R"("")"},
      {"~", R"("~")"},
      {"null", R"("null")"},
      {"NULL", R"("NULL")"},
      {"yes", R"("yes")"},
      {"No", R"("No")"},
      {"on", R"("on")"},
      {"OFF", R"("OFF")"},
      {"y", R"("y")"},
      {"N", R"("N")"},
      {"True", R"("True")"},
      {"3", R"("3")"},
      {"-1", R"("-1")"},
      {"3.0", R"("3.0")"},
      {"1e3", R"("1e3")"},
      {"1_000", R"("1_000")"},
      {"0x1F", R"("0x1F")"},
      {"0o17", R"("0o17")"},
      {"0b101", R"("0b101")"},
      {"017", R"("017")"},
      {"1:30", R"("1:30")"},
      {"-1:30:00.5", R"("-1:30:00.5")"},
      {".5", R"(".5")"},
      {"-.5", R"("-.5")"},
      {".inf", R"(".inf")"},
      {"-.Inf", R"("-.Inf")"},
      {".NaN", R"(".NaN")"},
      {"2001-12-14", R"("2001-12-14")"},
      {"2001-12-14t21:59:43.10-05:00", R"("2001-12-14t21:59:43.10-05:00")"},
      {"2001-1-2", R"("2001-1-2")"},
      {"-1.5e-3", R"("-1.5e-3")"},
      {"2001-12-14 21:59:43.10 -5", R"("2001-12-14 21:59:43.10 -5")"},
      // Starts like a number, but no number or time stamp holds four minus signs.
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
      {"2001-12-14-1", "2001-12-14-1"},
      {"<<", R"("<<")"},
      {"=", R"("=")"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"a: b", "'a: b'"},
      {"end:", "'end:'"},
      {"a #b", "'a #b'"},
      {"- x", "'- x'"},
      {"-", "'-'"},
      {"? x", "'? x'"},
      {": x", "': x'"},
      {"#x", "'#x'"},
      {"@x", "'@x'"},
      {"%x", "'%x'"},
      {"`x", "'`x'"},
      {"!x", "'!x'"},
      {"&x", "'&x'"},
      {"*x", "'*x'"},
      {"|x", "'|x'"},
      {">x", "'>x'"},
      {"[x", "'[x'"},
      {"{x", "'{x'"},
      {",x", "',x'"},
      {"'q'", "'''q'''"},
      {"\"q\"", "'\"q\"'"},
      {"---", "'---'"},
      {"...", "'...'"},
      {"tab\there", R"("tab\there")"},
      {"cr\rx", R"("cr\rx")"},
      {"bell\x07 nul", R"("bell\a nul")"},
      {"del\x7f", R"("del\x7F")"},
      {"nel\xC2\x85", R"("nel\x85")"},
      {"ls\xE2\x80\xA8", R"("ls\L")"},
      {"bom\xEF\xBB\xBF", R"("bom\uFEFF")"},
      {"a \nb", R"("a \nb")"},
      {"a\r\nb", R"("a\r\nb")"},
      {"last \n", R"("last \n")"},
      {"a\n ", R"("a\n ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeYamlEveryWay(Holder{c.text, {}}, YamlLayout::FourSpace),
              "text: " + c.written + "\nmore: []\n")
        << c.text;
  }
}

// Lines of a written text value past the first one, or -1 when a line runs past 90 columns.
int continuationLines(const std::string& yaml) {
  int lines = 0;
  for (size_t start = 0, end; (end = yaml.find('\n', start)) != std::string::npos;
       start = end + 1) {
    if (end - start > 90) return -1;
    if (yaml.compare(start, 2, "  ") == 0) ++lines;
  }
  return lines;
}

// Most texts take their style from a light pass over printable one-line ASCII: it must choose
// what the full rules choose, and leave every other text to them.
TEST(YamlWrite, TheLightPassChoosesTheStyleTheFullRulesChoose) {
  using orvel::codec::detail::chooseStyle;
  using orvel::codec::detail::printableAsciiStyle;
  const std::string texts[] = {"",
                               "a",
                               "Morning round 12",
                               "yes",
                               "No",
                               "~",
                               "=",
                               "<<",
                               "1:30",
                               "12:30:45",
                               "2024-01-02",
                               "0x1F",
                               "1e5",
                               "1_000",
                               "-1.5",
                               ".5",
                               ".inf",
                               "a: b",
                               "a:b",
                               "a:",
                               ":",
                               ": a",
                               "a #b",
                               "a#b",
                               "#a",
                               "- a",
                               "-a",
                               "-",
                               "--",
                               "---",
                               "--- a",
                               "...",
                               "...x",
                               "?",
                               "? a",
                               "?a",
                               "'q",
                               "\"q",
                               "%x",
                               "@x",
                               "`x",
                               "[a",
                               "a]",
                               "{",
                               "x,y",
                               ",x",
                               "&a",
                               "*a",
                               "!a",
                               "|a",
                               ">a",
                               " a",
                               "a ",
                               "a  b",
                               "a ' b",
                               "Round <A & B>",
                               "8e7c6c4e-2b1d-4a5f-9c3e-0123456789ab",
                               "*/5 * * * *",
                               "a long text of more than eight bytes: with a colon",
                               "eight by:",
                               "text # comment"};
  for (const std::string& text : texts) {
    SCOPED_TRACE("\"" + text + "\"");
    const auto light = printableAsciiStyle(text);
    ASSERT_TRUE(light.has_value());
    EXPECT_EQ(*light, chooseStyle(text, std::string_view(text), true));
    EXPECT_EQ(*light, chooseStyle(text, std::string_view(text), false));
  }
  for (const std::string text : {"tab\there", "line\nbreak", "del\x7f", "caf\xC3\xA9", "\x1b[1m"}) {
    EXPECT_FALSE(printableAsciiStyle(text).has_value()) << text;
  }
}

TEST(YamlWrite, FoldsLongTextOnlyInTheTwoSpaceLayout) {
  std::string text;
  while (text.size() < 200) text += "lorem ipsum ";
  text += "end";
  EXPECT_EQ(writeYamlEveryWay(Holder{text, {}}, YamlLayout::FourSpace),
            "text: " + text + "\nmore: []\n");
  // Plain, single-quoted and double-quoted text all fold.
  for (const std::string& t : {text, "x: " + text, text + "\t"}) {
    const std::string two = writeYamlEveryWay(Holder{t, {}}, YamlLayout::TwoSpace);
    EXPECT_EQ(continuationLines(two), 2) << two;
  }
  // A double-quoted fold before a second space keeps it with an escape.
  std::string spaced;
  while (spaced.size() < 200) spaced += "ab  ";
  const std::string doubled = writeYamlEveryWay(Holder{spaced + "\t", {}}, YamlLayout::TwoSpace);
  EXPECT_NE(doubled.find("\n  \\ "), std::string::npos) << doubled;
  // Text without a single space to fold at stays on one line.
  const std::string solid(200, 'x');
  EXPECT_EQ(writeYamlEveryWay(Holder{solid, {}}, YamlLayout::TwoSpace),
            "text: " + solid + "\nmore: []\n");

  // A simple key never folds; a key too long to be one is written after "? ".
  ValueMap keys{{"short key " + std::string(100, 'k'), Value(1.0)}, {text, Value(2.0)}};
  const std::string written = writeYamlEveryWay(Value(keys), YamlLayout::TwoSpace);
  EXPECT_TRUE(written.starts_with("? lorem ipsum ")) << written;
  EXPECT_TRUE(written.ends_with(" end\n: 2\nshort key " + std::string(100, 'k') + ": 1\n"))
      << written;
}

}  // namespace
}  // namespace codectest
