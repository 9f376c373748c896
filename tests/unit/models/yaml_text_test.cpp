#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/yaml.hpp"
#include "models/fleets.hpp"
#include "models/mir_configuration.hpp"
#include "support/golden.hpp"

namespace orvel::models {
namespace {

using testing::expectYamlReadsBackAsJson;
using testing::YamlReadBack;

// Texts whose plain YAML form would read back as something else, or would not parse at all.
const std::vector<std::string> kAdversarialTexts = {
    "",
    "yes",
    "No",
    "on",
    "OFF",
    "y",
    "n",
    "true",
    "~",
    "null",
    "NULL",
    "1:30",
    "190:20:30",
    "0x1F",
    "0o17",
    "0b101",
    "017",
    "1_000",
    "1e3",
    "1.0e+3",
    ".inf",
    "-.INF",
    ".nan",
    "12",
    "-3.5",
    "+7",
    "2001-12-14",
    "2001-12-14t21:59:43.10-05:00",
    "<<",
    "=",
    " lead",
    "trail ",
    " ",
    "a: b",
    "a:b",
    "ends with colon:",
    "a #b",
    "a#b",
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
    "?x",
    "? x",
    "[x]",
    "{x}",
    ",x",
    "'x'",
    "\"x\"",
    "it's",
    "say \"hi\"",
    "line one\nline two",
    "line one\nline two\n",
    "trailing breaks\n\n",
    "\nleading break",
    " indented first line\nsecond",
    "tab\there",
    "\ttab first",
    "carriage\rreturn",
    "crlf\r\nline",
    "nul\x01control",
    "back\\slash",
    "unicode é ü 東京 ✓",
    "nbsp\xc2\xa0inside",
    "line\xe2\x80\xa8separator",
    std::string(
        "A long text with spaces that runs well past the eightieth column of the file, so the "
        "writer folds it onto continuation lines, and it must still read back as exactly the "
        "same text with single spaces.."),
    std::string("double  spaces  in a long text that runs past eighty columns, where folding at "
                "a space would lose or add  one if done carelessly  at the wrong place, yes"),
    std::string(120, 'x') + " then a space",
};

// A JSON string literal of the text, written here rather than by the writer under test: the
// inputs and the references below must not share a fault with it.
std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Every adversarial text in every kind of place: record fields, free-form values, map keys.
std::string fleetJson() {
  std::string vehicles;
  std::string variables;
  std::string topicList;
  for (size_t i = 0; i < kAdversarialTexts.size(); ++i) {
    const std::string t = jsonText(kAdversarialTexts[i]);
    if (i > 0) {
      vehicles += ',';
      variables += ',';
      topicList += ',';
    }
    vehicles += R"({"uuid":)" + t + R"(,"token":)" + t + R"(,"prefix":)" + t +
                R"(,"serial_number":)" + t + R"(,"topics":{"pose":{"topic":)" + t +
                R"(,"messageType":)" + t + R"(}},"variables":{)" + t + ":" + t + "}}";
    variables += t + ":[" + t + "]";
    topicList += t;
  }
  return R"({"uuid":"u","fleet":"f","topics":[)" + topicList + R"(],"vehicles":[)" + vehicles +
         R"(],"mqtt_id":"m","influx_details":{"token":"x","host":"h"},"variables":{)" + variables +
         R"(},"integration_type":"ROS"})";
}

TEST(FleetYamlText, AdversarialTextsReadBackUnchanged) {
  const std::string input = fleetJson();
  Configuration conf;
  ASSERT_TRUE(codec::readJson(input, conf).ok());
  ASSERT_EQ(conf.Vehicles->size(), kAdversarialTexts.size());

  std::vector<YamlReadBack> cases;
  // The input itself is the reference: a text mangled on reading must not go unnoticed.
  cases.push_back({"fleet", input, codec::writeYaml(conf, codec::YamlLayout::TwoSpace)});

  // Texts in the top-level fields, one fleet each, so that each is checked in its own place.
  for (const std::string& text : kAdversarialTexts) {
    Configuration one;
    one.UUID = text;
    one.Fleet = text;
    one.MqttID = text;
    one.IntegrationType = text;
    one.InfluxDetails = {text, text};
    one.Topics = text;
    const std::string t = jsonText(text);
    const std::string expected = R"({"uuid":)" + t + R"(,"fleet":)" + t + R"(,"topics":)" + t +
                                 R"(,"vehicles":null,"mqtt_id":)" + t +
                                 R"(,"influx_details":{"token":)" + t + R"(,"host":)" + t +
                                 R"(},"variables":null,"integration_type":)" + t + "}";
    cases.push_back(
        {"top-level " + t, expected, codec::writeYaml(one, codec::YamlLayout::TwoSpace)});
  }
  expectYamlReadsBackAsJson(cases);
}

TEST(FleetYamlText, OperatorLoginsReadBackUnchanged) {
  MIRConfiguration mir;
  mir.MIRVehicles.emplace();
  std::string vehicles;
  for (const std::string& text : kAdversarialTexts) {
    MiRVehicle v;
    v.UUID = "m";
    v.Prefix = text;
    v.Username = text;
    v.Password = text;
    mir.MIRVehicles->push_back(v);
    const std::string t = jsonText(text);
    vehicles += std::string(vehicles.empty() ? "" : ",") + R"({"uuid":"m","token":"","prefix":)" +
                t + R"(,"username":)" + t + R"(,"password":)" + t + "}";
  }
  const std::string expected = R"({"uuid":"","fleet":"","vehicles":[)" + vehicles +
                               R"(],"mqtt_id":"","influx_details":{"token":null,"host":null},)"
                               R"("variables":null,"integration_type":""})";
  expectYamlReadsBackAsJson(
      {{"mir logins", expected, codec::writeYaml(mir, codec::YamlLayout::TwoSpace)}});
}

}  // namespace
}  // namespace orvel::models
