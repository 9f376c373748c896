// The YAML codec against hostile or odd input: number forms with misplaced "_", documents whose
// aliases expand far beyond their size, and keys of invalid UTF-8 at the simple-key limit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/yaml.hpp"
#include "unit/codec/records.hpp"

namespace codectest {
namespace {

using orvel::codec::readYaml;
using orvel::codec::writeYaml;
using orvel::codec::YamlLayout;

TEST(YamlHostile, UnderscoreSeparatesDigitsOnlyAfterALeadingDigitOrBasePrefix) {
  struct Case {
    std::string yaml;
    std::string fault;  // empty: reads, and the record is checked below
    int32_t Int = 0;
    double Double = 0;
  };
  const std::vector<Case> cases = {
      {"int: 1_000\n", "", 1000},
      {"int: -1_0\n", "", -10},
      {"int: 0x_1F\n", "", 31},
      {"int: 0b1_01\n", "", 5},
      {"int: 0_17\n", "", 15},
      {"int: 1_0.0\n", "", 10},
      {"double: 1_0.5\n", "", 0, 10.5},
      {"double: 1._5\n", "", 0, 1.5},
      {"double: -0_.25\n", "", 0, -0.25},
      {"double: 2.5_e+1\n", "", 0, 25},
      {"int: _1\n", R"(line 1: cannot read text "_1" into integer field "int")"},
      {"int: -_2\n", R"(line 1: cannot read text "-_2" into integer field "int")"},
      {"int: +_2\n", R"(line 1: cannot read text "+_2" into integer field "int")"},
      {"int: 0_x10\n", R"(line 1: cannot read text "0_x10" into integer field "int")"},
      {"int: 0_b1\n", R"(line 1: cannot read text "0_b1" into integer field "int")"},
      {"int: 0x_\n", R"(line 1: cannot read text "0x_" into integer field "int")"},
      {"int: _\n", R"(line 1: cannot read text "_" into integer field "int")"},
      {"double: _0.05\n", R"(line 1: cannot read text "_0.05" into number field "double")"},
      {"double: ._5\n", R"(line 1: cannot read text "._5" into number field "double")"},
      {"double: 1e_3\n", R"(line 1: cannot read text "1e_3" into number field "double")"},
      {"double: .in_f\n", R"(line 1: cannot read text ".in_f" into number field "double")"},
      {"double: _.inf\n", R"(line 1: cannot read text "_.inf" into number field "double")"},
      {"single: _1\n",
       R"(line 1: cannot read text "_1" into single-precision number field "single")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Flat f;
    const auto status = readYaml(c.yaml, f);
    if (!c.fault.empty()) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), c.fault);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(f.Int, c.Int);
    EXPECT_EQ(f.Double, c.Double);
  }
}

TEST(YamlHostile, FreeFormTextWithMisplacedUnderscoreStaysText) {
  Value v;
  ASSERT_TRUE(readYaml("[_1, -_2, _0.05, 0_x10, 0_b1, 1_0, 0x_10]\n", v).ok());
  EXPECT_EQ(v, Value(Value::List{"_1", "-_2", "_0.05", "0_x10", "0_b1", 10.0, 16.0}));
}

std::string commaList(const std::string& item, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i == 0 ? "" : ", ") + item;
  return out;
}

TEST(YamlHostile, AliasExpansionIsBounded) {
  const std::string mib(1 << 20, 'x');
  struct Case {
    std::string name;
    std::string yaml;
    std::string fault;  // empty: reads
  };
  const std::vector<Case> cases = {
      // The anchored copy and fifteen aliases make 16 MiB: the bound itself.
      {"16 MiB of aliased text", "a: &a " + mib + "\nb: [" + commaList("*a", 15) + "]\n", ""},
      {"one alias more", "a: &a " + mib + "\nb: [" + commaList("*a", 16) + "]\n",
       "line 2: aliases expand to more than 16 MiB of text"},
      {"many short aliases", "a: &a [x, y]\nb: [" + commaList("*a", 30000) + "]\n", ""},
      {"too many nodes",
       "a: &a [x, y, z, w]\nb: [\n" + commaList("*a", 10000) + ",\n" + commaList("*a", 20000) + "]\n",
       "line 4: aliases expand to more than 100000 nodes"},
      // Every anchor keeps a copy of its node: nested anchors around one long text copy it
      // once per level without any alias.
      {"nested anchors", "a: " + repeated("&a [", 17) + mib + std::string(17, ']') + "\n",
       "line 1: aliases expand to more than 16 MiB of text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value v;
    const auto status = readYaml(c.yaml, v);
    if (c.fault.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), c.fault);
    }
  }
}

TEST(YamlHostile, InvalidUtf8ReadsAsReplacementCharacters) {
  // Map keys that sort one way as bytes and the other way once replaced: the record read back
  // from what the writer made must be the record first read.
  const std::string doc = "topics:\n  \x99\x91\x9e\x9dled: true\n  \xff\x0cnone: null\n  odom: x\n";
  Value first;
  ASSERT_TRUE(readYaml(doc, first).ok());
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(first, Value(ValueMap{{"topics", ValueMap{{r + r + r + r + "led", true},
                                                      {r + "\fnone", Value()},
                                                      {"odom", "x"}}}}));
  for (auto layout : {YamlLayout::TwoSpace, YamlLayout::FourSpace}) {
    Value second;
    ASSERT_TRUE(readYaml(writeYaml(first, layout), second).ok());
    EXPECT_EQ(second, first);
  }

  Flat f;
  ASSERT_TRUE(readYaml("key: a\xC3(\nsite: \xE2\x82\n", f).ok());
  EXPECT_EQ(f.Lower, "a" + r + "(");
  EXPECT_EQ(f.Site, r + r);  // each byte of a cut sequence
  // Keys that differ only in their invalid bytes are the same key once read.
  const auto twice = readYaml("a\xFF: 1\na\xFE: 2\n", first);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(),
            "line 2: mapping key \"a" + r + "\" already defined at line 1");
}

TEST(YamlHostile, KeyOfInvalidUtf8IsMeasuredAsWritten) {
  // Each invalid byte is written as U+FFFD, three bytes: a key short enough as read may be too
  // long for a simple key as written.
  struct Case {
    std::string key;
    bool explicitKey;  // written after "? "
  };
  const std::vector<Case> cases = {
      {std::string(125, 'k') + "\xFF", false},                 // 128 bytes written
      {std::string(126, 'k') + "\xFF", true},                  // 129
      {std::string(80, 'k') + std::string(20, '\xFF'), true},  // 100 read, 140 written
      {std::string(128, 'k'), false},
      {std::string(129, 'k'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.size());
    for (auto layout : {YamlLayout::TwoSpace, YamlLayout::FourSpace}) {
      const Value v(ValueMap{{c.key, "v"}});
      const std::string first = writeYaml(v, layout);
      EXPECT_EQ(first.starts_with("? "), c.explicitKey) << first;
      Value back;
      ASSERT_TRUE(readYaml(first, back).ok());
      EXPECT_EQ(writeYaml(back, layout), first);
    }
  }
}

}  // namespace
}  // namespace codectest
