// How a written YAML text is styled: quoted only where a reader would take it otherwise, the
// light pass agreeing with the full rules, and long texts folded in the two-space layout.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/yaml.hpp"
#include "codec/yaml_style.hpp"
#include "unit/codec/every_way.hpp"
#include "unit/codec/records.hpp"

namespace codectest {
namespace {

using orvel::codec::YamlLayout;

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
