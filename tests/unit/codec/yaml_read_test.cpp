/*
 * Runs readYaml on short documents and checks either the record it fills or the error it reports.
 * One table pairs each document with a function that builds the expected Flat, and another pairs
 * it with the expected message. Separate tests cover extreme nesting, reading on after a fault,
 * round trips through writeYaml in both layouts, and lists, optionals and free-form values at the
 * top level. Several targets start out filled, because a read must replace old contents and not
 * merge into them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "codec/yaml.hpp"
#include "unit/codec/records.hpp"

namespace codectest {
namespace {

using orvel::codec::readYaml;

// The function sets only what should differ from a default Flat, so an empty body means that the
// document leaves every member at its default.
struct YamlReadCase {
  std::string yaml;
  std::function<void(Flat&)> expect;  // applied to an empty record
};

TEST(YamlRead, FillsFieldsByTheReadingRules) {
  // The text 1.0000000596046447762579 lies just above 1 + 2^-24, the midpoint between 1 and the
  // next float. Rounded to double first it lands exactly on the midpoint and then falls to 1, so
  // the reader has to round once, straight to float.
  const std::vector<YamlReadCase> cases = {
      {"", [](Flat&) {}},
      {"# only a comment\n", [](Flat&) {}},
      {"~", [](Flat&) {}},
      {"---\n", [](Flat&) {}},
      {"site: s\nnope: [1, {a: b}]\nkey: k\n",
       [](Flat& f) {
         // A key outside the schema is skipped with its whole nested value, and the keys after it
         // are still read.
         f.Site = "s";
         f.Lower = "k";
       }},
      {"Key: x\nSITE: y\nsite : z\n", [](Flat& f) { f.Site = "z"; }},
      {"KEY: u\nyaml_only: y\n",
       [](Flat& f) {
         f.Upper = "u";
         f.YamlOnly = "y";
       }},
      {"key: 3\n", [](Flat& f) { f.Lower = "3"; }},
      {"key: 3.0\n", [](Flat& f) { f.Lower = "3.0"; }},
      {"key: true\n", [](Flat& f) { f.Lower = "true"; }},
      {"key: 0x1F\n", [](Flat& f) { f.Lower = "0x1F"; }},
      {"key: 2001-12-14\n", [](Flat& f) { f.Lower = "2001-12-14"; }},
      {"key: '007'\n", [](Flat& f) { f.Lower = "007"; }},
      {"key: \"a\\tb\"\n", [](Flat& f) { f.Lower = "a\tb"; }},
      {"key: ~\n", [](Flat&) {}},
      {"key:\n", [](Flat&) {}},
      {"key: null\n", [](Flat&) {}},
      {"key: |\n    a\n     b\n", [](Flat& f) { f.Lower = "a\n b\n"; }},
      {"key: |-\n  a\n", [](Flat& f) { f.Lower = "a"; }},
      {"key: |+\n  a\n\n\nsite: s\n",
       [](Flat& f) {
         // "|+" keeps the trailing blank lines: the line break after "a" plus two empty lines make
         // three, where "|" keeps one and "|-" none.
         f.Lower = "a\n\n\n";
         f.Site = "s";
       }},
      {"key: folded\n  onto two lines\n", [](Flat& f) { f.Lower = "folded onto two lines"; }},
      {"int: 3\nuint: 4\nsingle: 0.05\ndouble: 1e-3\n",
       [](Flat& f) {
         f.Int = 3;
         f.Uint = 4;
         f.Single = 0.05f;
         f.Double = 0.001;
       }},
      {"int: -2147483648\nuint: 4294967295\n",
       [](Flat& f) {
         f.Int = std::numeric_limits<int32_t>::min();
         f.Uint = std::numeric_limits<uint32_t>::max();
       }},
      {"int: 3.0\nuint: 1e2\n",
       [](Flat& f) {
         // What counts is whether the value is whole, not how it is spelled: 3.0 and 1e2 fit
         // integer fields, while 1.5 is refused in the fault table.
         f.Int = 3;
         f.Uint = 100;
       }},
      {"int: -0x10\nuint: 1_000\n",
       [](Flat& f) {
         f.Int = -16;
         f.Uint = 1000;
       }},
      {"single: 1\ndouble: -10\n",
       [](Flat& f) {
         f.Single = 1;
         f.Double = -10;
       }},
      {"single: 1.0e+06\ndouble: 1.234567e+06\n",
       [](Flat& f) {
         f.Single = 1e6f;
         f.Double = 1234567;
       }},
      {"single: 1.0000000596046447762579\n",
       [](Flat& f) { f.Single = std::nextafter(1.0f, 2.0f); }},
      {"single: -.inf\ndouble: +.5\n",
       [](Flat& f) {
         f.Single = -std::numeric_limits<float>::infinity();
         f.Double = 0.5;
       }},
      {"single: 1e-50\n", [](Flat&) {}},
      {"quoted: 0.5\n", [](Flat& f) { f.Quoted = 0.5f; }},
      {"flag: true\n", [](Flat& f) { f.Flag = true; }},
      {"flag: yes\n", [](Flat& f) { f.Flag = true; }},
      {"flag: Off\n", [](Flat&) {}},
      {"opt: ''\n", [](Flat& f) { f.Opt = ""; }},
      {"opt: ~\n", [](Flat&) {}},
      {"ints: [1, 2]\n",
       [](Flat& f) {
         f.Ints = {1, 2};
       }},
      {"ints:\n- 1\n-\n- 3\n",
       [](Flat& f) {
         // A null item keeps its place as 0 instead of being dropped, so later items do not shift.
         f.Ints = {1, 0, 3};
       }},
      {"ints:\nnames:\nref:\nvars:\n", [](Flat&) {}},
      {"names: []\nref: {}\nvars: {}\n",
       [](Flat& f) {
         // Empty but present collections set the optionals, in contrast to the null values in the
         // case before, which leave them unset.
         f.Names.emplace();
         f.Ref.emplace();
         f.Vars.emplace();
       }},
      {"names:\n    - a\n    - 'yes'\n",
       [](Flat& f) {
         f.Names = std::vector<std::string>{"a", "yes"};
       }},
      {"ref: {name: r, x_offset: 1.5}\nheld:\n  name: h\n",
       [](Flat& f) {
         f.Ref = Inner{"r", 1.5};
         f.Held.Name = "h";
       }},
      {"free: {a: [1, x, true, ~, '2', 0x10, 1.5e3], b: {}}\n",
       [](Flat& f) {
         // Plain scalars take their type from their spelling, so 0x10 becomes 16 and 1.5e3 becomes
         // 1500, but the quoted '2' remains text.
         f.Free = ValueMap{{"a", Value::List{1.0, "x", true, Value(), "2", 16.0, 1500.0}},
                           {"b", ValueMap{}}};
       }},
      {"vars:\n  k: v\n  n: 1\n",
       [](Flat& f) {
         f.Vars = ValueMap{{"k", "v"}, {"n", 1.0}};
       }},
      {"\xEF\xBB\xBFkey: 'it''s'\nsite: \"q\\\"\"\n",
       [](Flat& f) {
         // The byte order mark is not part of the first key, and the doubled quote inside single
         // quotes stands for one.
         f.Lower = "it's";
         f.Site = "q\"";
       }},
      {"key: &a v\nsite: *a\n",
       [](Flat& f) {
         f.Lower = "v";
         f.Site = "v";
       }},
      {"key: a\n---\nkey: b\n", [](Flat& f) { f.Lower = "a"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Flat got;
    // No case may let this survive, not even the empty document: members the document does not
    // mention must return to their defaults.
    got.Lower = "stale";
    const auto status = readYaml(c.yaml, got);
    // ASSERT leaves the whole test, so cases after the first failed read are not run; the trace
    // above names the document concerned.
    ASSERT_TRUE(status.ok()) << status.error().message();
    Flat want;
    c.expect(want);
    EXPECT_TRUE(got == want);
  }
}

struct YamlFaultCase {
  std::string yaml;
  std::string message;  // the whole message, or its start when it ends in "..."
};

TEST(YamlRead, ValuesThatDoNotFitFailTheRead) {
  const std::vector<YamlFaultCase> cases = {
      {"int: abc\n", R"(line 1: cannot read text "abc" into integer field "int")"},
      {"int: 1.5\n", R"(line 1: cannot read text "1.5" into integer field "int")"},
      {"int: 2147483648\n", R"(line 1: cannot read text "2147483648" into integer field "int")"},
      {"int: '3'\n", R"(line 1: cannot read text "3" into integer field "int")"},
      {"int: [3]\n", R"(line 1: cannot read list into integer field "int")"},
      {"uint: -1\n", R"(line 1: cannot read text "-1" into unsigned integer field "uint")"},
      {"uint: abc\n", R"(line 1: cannot read text "abc" into unsigned integer field "uint")"},
      {"single: 1e40\n",
       R"(line 1: cannot read text "1e40" into single-precision number field "single")"},
      {"single: 1,5\n",
       R"(line 1: cannot read text "1,5" into single-precision number field "single")"},
      {"double: 1e400\n", R"(line 1: cannot read text "1e400" into number field "double")"},
      {"flag: maybe\n", R"(line 1: cannot read text "maybe" into boolean field "flag")"},
      {"key: [1]\n", R"(line 1: cannot read list into text field "key")"},
      {"site: s\nkey:\n  a: 1\n", R"(line 3: cannot read mapping into text field "key")"},
      {"ints: 1\n", R"(line 1: cannot read text "1" into list field "ints")"},
      {"ref: x\n", R"(line 1: cannot read text "x" into record field "ref")"},
      {"held: [1]\n", R"(line 1: cannot read list into record field "held")"},
      {"vars: [1]\n", R"(line 1: cannot read list into map field "vars")"},
      {"word", R"(line 1: cannot read text "word" into record)"},
      {"- 1\n", R"(line 1: cannot read list into record)"},
      {"key: a\nkey: b\n", R"(line 2: mapping key "key" already defined at line 1)"},
      {"held:\n  name: a\n  x_offset: 1\n  name: b\n",
       R"(line 4: mapping key "name" already defined at line 2)"},
      {"nope: {a: 1, a: 2}\n", R"(line 1: mapping key "a" already defined at line 1)"},
      {"'key': a\nkey: b\n", R"(line 2: mapping key "key" already defined at line 1)"},
      {"[a]: 1\n", "line 1: a mapping key must be a scalar"},
      {"key: [\n", "line 2, column 1: ..."},
      {"key: 'open\n", "line 1: quoted text is not closed"},
      {"key: \"open \\\"\nsite: x\n", "line 1: quoted text is not closed"},
      {"\xEF\xBB\xBFkey: ok\nsite: 'it''s\n", "line 2: quoted text is not closed"},
      {"a: b: c\n", "line 1, column 5: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Flat f;
    const auto status = readYaml(c.yaml, f);
    ASSERT_FALSE(status.ok());
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(status.error().message().starts_with(c.message.substr(0, c.message.size() - 3)))
          << status.error().message();
    } else {
      EXPECT_EQ(status.error().message(), c.message);
    }
  }
}

TEST(YamlRead, RefusesNestingTooDeep) {
  Value v;
  // A reader that recursed once per bracket without a limit could exhaust the stack here. The read
  // has to return an error; its wording is not checked.
  EXPECT_FALSE(readYaml(std::string(100000, '[') + std::string(100000, ']'), v).ok());
}

TEST(YamlRead, ReportsTheFirstFaultAndFillsTheRest) {
  Flat f;
  // Holds three faults, x, y and z, but the status carries only the first. Reading goes on after
  // each of them, so the record is partly filled even though the read fails.
  const auto status = readYaml("int: x\nsite: s\nuint: y\nints: [1, z, 3]\n", f);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), R"(line 1: cannot read text "x" into integer field "int")");
  EXPECT_EQ(f.Site, "s");
  // The unreadable z leaves 0 in its slot and the 3 after it is still read.
  EXPECT_EQ(f.Ints, (std::vector<int32_t>{1, 0, 3}));
}

TEST(YamlRead, ReadsWhatTheWriterWrote) {
  MapDesc m;
  m.Image = "maps/orvel_map_gen.pgm";
  m.Mode = "trinary";
  m.Resolution = 0.05f;
  // Includes a float that needs an exponent and a whole number, which must come back bit for bit
  // equal in value through their YAML spelling.
  m.Origin = {-10.5f, 1e-7f, 0};
  m.Negate = 1;
  m.Occupied = 0.65f;
  m.Version = "3";
  for (auto layout : {orvel::codec::YamlLayout::TwoSpace, orvel::codec::YamlLayout::FourSpace}) {
    MapDesc back;
    ASSERT_TRUE(readYaml(orvel::codec::writeYaml(m, layout), back).ok());
    EXPECT_EQ(back, m);
    // The first schedule nests a preset, a subtask and a point; the second sets only week days.
    // Together they take filled and unset optionals, and filled and empty lists, through the
    // writer and back.
    std::vector<Schedule> schedules(2);
    schedules[0].Task = Preset{"t", true, {Subtask{1, Point{"p", 1.5f, -2}}}};
    schedules[1].WeekDays = {1, 5};
    std::vector<Schedule> schedulesBack;
    ASSERT_TRUE(readYaml(orvel::codec::writeYaml(schedules, layout), schedulesBack).ok());
    EXPECT_EQ(schedulesBack, schedules);
  }
}

TEST(YamlRead, TopLevelShapes) {
  // Starts with an element so that the empty document is seen to clear the list, not just leave it
  // alone.
  std::vector<Inner> list{{"stale", 0}};
  ASSERT_TRUE(readYaml("", list).ok());
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(readYaml("- name: a\n- x_offset: 2\n", list).ok());
  // Keys missing from an item give defaults: 0 for the first item's X, an empty Name for the
  // second.
  EXPECT_EQ(list, (std::vector<Inner>{{"a", 0}, {"", 2}}));
  EXPECT_FALSE(readYaml("name: a\n", list).ok());

  std::optional<std::vector<Inner>> maybeList;
  ASSERT_TRUE(readYaml("[]\n", maybeList).ok());
  EXPECT_EQ(maybeList, std::vector<Inner>{});
  // The optional still holds the empty list from the read before, so null has to reset it.
  ASSERT_TRUE(readYaml("null\n", maybeList).ok());
  EXPECT_FALSE(maybeList.has_value());

  std::optional<Inner> maybe;
  ASSERT_TRUE(readYaml("name: n\n", maybe).ok());
  EXPECT_EQ(maybe, (Inner{"n", 0}));
  // An empty document acts like null here and clears the record read just before.
  ASSERT_TRUE(readYaml("", maybe).ok());
  EXPECT_FALSE(maybe.has_value());

  Value v;
  ASSERT_TRUE(readYaml("a: [1, b]\n", v).ok());
  EXPECT_EQ(v, Value(ValueMap{{"a", Value::List{1.0, "b"}}}));
}

}  // namespace
}  // namespace codectest
