// The written YAML read back by a YAML 1.1 reader (PyYAML, as robot agents read these files) and
// by our own reader.

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "codec/json.hpp"
#include "codec/yaml.hpp"
#include "support/process.hpp"
#include "unit/codec/every_way.hpp"
#include "unit/codec/records.hpp"

namespace codectest {
namespace {

using orvel::codec::YamlLayout;

// PyYAML's reading of each document, one JSON text per document, marked so that anything that is
// not plain JSON data (a date, a null where a text was expected) fails the comparison instead of
// passing as a look-alike.
std::vector<std::string> loadWithPyYaml(const std::vector<std::string>& documents) {
  // The paths handed to yamlFilesAsJson point into this directory, so it has to stay in scope
  // until that call has read the files.
  orvel::testing::TempDir dir;
  std::vector<std::string> paths;
  for (size_t i = 0; i < documents.size(); ++i) {
    // The index keeps the file names apart and the paths in document order; callers rely on that
    // order when they set loaded[i] against documents[i].
    paths.push_back(dir / ("doc" + std::to_string(i) + ".yaml"));
    orvel::testing::writeText(paths.back(), documents[i]);
  }
  return orvel::testing::yamlFilesAsJson(paths, /*marked=*/true);
}

// Texts that a careless writer would get wrong, in groups: words, numbers and dates that a YAML
// reader may resolve to something other than text (a plain 1:30 is the number 90 in YAML 1.1),
// indicator characters, line breaks and spaces at the edges, control and non-ASCII characters, a
// byte that is not UTF-8, and long texts. Both the fixed-field test and the free-form test draw on
// this list, so an entry added here is tried as a value and as a mapping key.
std::vector<std::string> adversarialTexts() {
  std::string longText;
  while (longText.size() < 200) longText += "lorem ipsum dolor ";
  // Twelve repeats of 18 bytes make 216, and this brings the text to 219. It also keeps the text
  // from ending in a space, which would force quotes; the variants at the end of the list add a
  // colon, a tab, double spaces or line breaks to reach the other styles.
  longText += "end";
  std::vector<std::string> texts = {"",
                                    "yes",
                                    "No",
                                    "on",
                                    "OFF",
                                    "y",
                                    "n",
                                    "~",
                                    "null",
                                    "true",
                                    "1:30",
                                    "0x1F",
                                    "0o17",
                                    "1e3",
                                    "3",
                                    "-1.5",
                                    "017",
                                    "1_000",
                                    ".inf",
                                    "-.nan",
                                    ".5",
                                    "2001-12-14",
                                    "2001-12-14 21:59:43.10 -5",
                                    "<<",
                                    "=",
                                    " lead",
                                    "trail ",
                                    "  ",
                                    "a: b",
                                    "a #b",
                                    "a#b",
                                    "end:",
                                    "- x",
                                    "-",
                                    "--- x",
                                    "...",
                                    "#x",
                                    "@x",
                                    "%x",
                                    "`x",
                                    "!x",
                                    "&x",
                                    "*x",
                                    "|x",
                                    ">x",
                                    "[x]",
                                    "{x: y}",
                                    ",x",
                                    "?",
                                    "? x",
                                    "?x",
                                    ":x",
                                    "'",
                                    "\"",
                                    "it's",
                                    "a\\b",
                                    "multi\nline\n",
                                    "multi\nline",
                                    "trailing\n\n\n",
                                    "\n",
                                    "\n\nlead breaks",
                                    " indented\nx",
                                    "  both  \n  x",
                                    "a\n  deeper\nback\n",
                                    "#comment\n- item\nkey: v\n",
                                    "tab\there",
                                    "\ttab",
                                    "carriage\rreturn",
                                    "crlf\r\n",
                                    "space before break \nx",
                                    "a\n \nb",
                                    "\x01\x02\x1b\x7f",
                                    "nel\xC2\x85x",
                                    "ls\xE2\x80\xA8x",
                                    "bom\xEF\xBB\xBF",
                                    "nbsp\xC2\xA0",
                                    "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
                                    "bad\xffutf8",
                                    longText,
                                    "x: " + longText,
                                    longText + "\t",
                                    "a  " + longText + "  b",
                                    "a\n" + longText + "\n"};
  return texts;
}

// Every text in every position: a top-level key, a list item, a key of a list item's mapping,
// a nested list item.
Texts carrying(const std::string& text) {
  Texts t;
  t.Top = text;
  // The "x" here, the second Holder and Version below put something after the text in each place,
  // so a text whose end is written wrongly also spoils what follows it.
  t.Items = {text, "x"};
  t.Nested = {Holder{text, {text}}, Holder{"y", {}}};
  t.Version = 7;
  return t;
}

TEST(YamlRoundTrip, AdversarialTextsReadBackUnchanged) {
  const auto texts = adversarialTexts();
  // The layouts indent lists differently and only the two-space one folds long texts, so a text
  // that survives one may still break in the other.
  for (auto layout : {YamlLayout::TwoSpace, YamlLayout::FourSpace}) {
    SCOPED_TRACE(layout == YamlLayout::TwoSpace ? "two-space" : "four-space");
    std::vector<std::string> documents;
    for (const auto& text : texts) documents.push_back(writeYamlEveryWay(carrying(text), layout));
    // All the documents of a layout are written first and go to PyYAML in one call, rather than
    // one call per text.
    const auto loaded = loadWithPyYaml(documents);
    for (size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE("text: " + orvel::codec::writeJson(orvel::codec::Value(texts[i])) +
                   "\nwritten:\n" + documents[i] + "\nPyYAML: " + loaded[i]);
      // The writer replaces invalid UTF-8, so the text with the 0xFF byte can't come back as it
      // went in; what is expected is its repaired form.
      const Texts want = carrying(orvel::base::toValidUtf8(texts[i]));
      Texts byPy;
      const auto pyStatus = orvel::codec::readJson(loaded[i], byPy);
      // These are EXPECT checks so that one bad text doesn't hide the results of the rest. The
      // streamed message is evaluated only when the check fails, so error() is not reached on a
      // good status.
      EXPECT_TRUE(pyStatus.ok()) << pyStatus.error().message();
      EXPECT_TRUE(byPy == want);
      Texts byUs;
      const auto ourStatus = orvel::codec::readYaml(documents[i], byUs);
      EXPECT_TRUE(ourStatus.ok()) << ourStatus.error().message();
      EXPECT_TRUE(byUs == want);
    }
  }
}

TEST(YamlRoundTrip, NumbersReadBackAsTheSameNumbers) {
  // Values on both sides of the switch to exponent form, plus the smallest and largest positive
  // doubles. Infinity and NaN stay out: JSON has no number for them, and NaN is not equal even to
  // itself.
  const Value::List doubles = {
      0.0,  -10.0, 100000.0, 1e6,   1234567.0, 2.5e6,    0.0001, 0.00001,
      1e-7, 0.1,   1e21,     1e100, -3e-5,     123456.5, 5e-324, 1.7976931348623157e308};
  Singles singles;
  // 16777216 is 2^24, past which a float can no longer hold each whole number; 3.4028235e38f is
  // the largest float and 1e-45f rounds to the smallest one above zero.
  singles.Values = {0.1f, 0.05f, 2.5e6f, 16777216.0f, 3.4028235e38f, 1e-5f, -2.0f, 1e-45f, 0.0f};
  for (auto layout : {YamlLayout::TwoSpace, YamlLayout::FourSpace}) {
    const std::vector<std::string> documents = {writeYamlEveryWay(Value(doubles), layout),
                                                writeYamlEveryWay(singles, layout)};
    const auto loaded = loadWithPyYaml(documents);
    Value doublesByPy;
    ASSERT_TRUE(orvel::codec::readJson(loaded[0], doublesByPy).ok()) << loaded[0];
    // PyYAML takes 1e+06 without a point as text, so this comparison fails if the writer ever
    // drops the ".0" from 1.0e+06.
    EXPECT_EQ(doublesByPy, Value(doubles)) << documents[0] << loaded[0];
    Singles singlesByPy;
    ASSERT_TRUE(orvel::codec::readJson(loaded[1], singlesByPy).ok()) << loaded[1];
    // The short decimal written for a float has to lead back to that same float: 0.1 must become
    // 0.1f again, although Python holds it as a double in between.
    EXPECT_EQ(singlesByPy, singles) << documents[1] << loaded[1];

    Value doublesByUs;
    ASSERT_TRUE(orvel::codec::readYaml(documents[0], doublesByUs).ok());
    EXPECT_EQ(doublesByUs, Value(doubles));
    Singles singlesByUs;
    ASSERT_TRUE(orvel::codec::readYaml(documents[1], singlesByUs).ok());
    EXPECT_EQ(singlesByUs, singles);
  }
}

TEST(YamlRoundTrip, FreeFormValuesAndKeys) {
  ValueMap map;
  for (const auto& text : adversarialTexts()) {
    // The key is repaired first because the repaired form is what gets read back. The value
    // follows the length of the text, so "yes" gets false and "No" gets true, and a value that
    // lands under the wrong key can show up. The 219-byte text and its variants are also tried as
    // keys here, where they are too long for the simple "key: value" form.
    map[orvel::base::toValidUtf8(text)] = Value(text.size() % 2 == 0);
  }
  // Empty lists and mappings and a null, placed inside lists and mappings, where they must stay
  // distinct from one another.
  map["nested"] = Value::List{ValueMap{{"k", Value::List{}}}, Value::List{1.0, Value::List{}},
                              Value(), ValueMap{}};
  Fleet f;
  f.Topics = map;
  f.Variables = map;
  // The same map sits at two depths, under the fleet and inside a list item, so its keys are
  // written at different indentations.
  f.Robots = std::vector<Robot>{Robot{"r", "t", Topics{}, Inner{"o", 0}, map}};
  for (auto layout : {YamlLayout::TwoSpace, YamlLayout::FourSpace}) {
    const std::string document = writeYamlEveryWay(f, layout);
    const auto loaded = loadWithPyYaml({document});
    // Nulls come back marked; put them back the way the JSON form has them.
    std::string json = loaded[0];
    // The marker is matched exactly, spacing included, and 18 is its length. Each pass puts in
    // "null", which can't form a new marker, so the loop ends. Without it, the null in the
    // "nested" list would be read as a mapping with one key and the comparison would fail.
    for (size_t at; (at = json.find(R"({"__null__": true})")) != std::string::npos;) {
      json.replace(at, 18, "null");
    }
    Fleet byPy;
    const auto status = orvel::codec::readJson(json, byPy);
    ASSERT_TRUE(status.ok()) << status.error().message() << "\n" << json;
    EXPECT_TRUE(byPy == f) << document << "\n" << json;
    Fleet byUs;
    // Our reader gets the document as written; the null markers exist only in the PyYAML path.
    const auto ourStatus = orvel::codec::readYaml(document, byUs);
    ASSERT_TRUE(ourStatus.ok()) << ourStatus.error().message();
    EXPECT_TRUE(byUs == f);
  }
}

}  // namespace
}  // namespace codectest
