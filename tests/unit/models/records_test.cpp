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

using testing::expectGolden;
using testing::expectYamlReadsBackAsJson;
using testing::readGolden;
using testing::YamlReadBack;

// Each case is golden/records/<name>.input.json as the service sends it; the agent file it gives
// is <name>.yaml and the copy posted back is <name>.json.
const char* const kRecordCases[] = {
    "full",                      // every field, free-form values of every kind
    "topics_absent_or_unknown",  // no topics, null topics, only unknown names, mixed names
    "bare_fleet",                // no topics, influx details or variables at all
    "empty_containers",          // present but empty: {} and [] kept apart from null
    "null_everywhere",           // every key null
    "numbers",                   // exponent thresholds of both forms, integers past 2^53
    "vehicles_capitalised",      // "Vehicles" and other keys in mixed case
    "vehicles_upper_case",       // "VEHICLES", topic names in upper case
    "partial_map_offsets",       // missing offsets are 0; {} and null offsets
    "empty_fleet_uuid",          // left out of the file, posted as ""
    "key_matching",              // record keys match in any case, map keys stay exact
};

TEST(FleetRecords, GoldenAgentFileAndPostedCopy) {
  std::vector<YamlReadBack> readBacks;
  for (const char* name : kRecordCases) {
    SCOPED_TRACE(name);
    const std::string stem = std::string("records/") + name;
    Configuration conf;
    ASSERT_TRUE(codec::readJson(readGolden(stem + ".input.json"), conf).ok());
    const std::string yaml = codec::writeYaml(conf, codec::YamlLayout::TwoSpace);
    const std::string json = codec::writeJson(conf);
    expectGolden(stem + ".yaml", yaml);
    expectGolden(stem + ".json", json + "\n");

    // The posted copy is what the service reads next time: reading it again changes nothing.
    Configuration again;
    ASSERT_TRUE(codec::readJson(json, again).ok());
    EXPECT_EQ(codec::writeJson(again), json);
    // The agent file must say what the reviewed golden copy says, read by another reader.
    readBacks.push_back({name, readGolden(stem + ".json"), yaml});
  }
  expectYamlReadsBackAsJson(readBacks);
}

TEST(FleetRecords, ReadFailsOnValueOfWrongKind) {
  struct Case {
    const char* name;
    const char* json;
    const char* message;  // names the field and what was found there
  };
  const Case cases[] = {
      {"numeric vehicle uuid", R"({"fleet":"f","vehicles":[{"uuid":42,"token":"t"}]})",
       R"(cannot read number into text field "uuid")"},
      {"text for the vehicle list", R"({"vehicles":"v-1"})",
       R"(cannot read string into list field "vehicles")"},
      {"list for a text", R"({"fleet":["a"]})", R"(cannot read array into text field "fleet")"},
      {"text for map offsets", R"({"vehicles":[{"uuid":"v","map_offsets":"1,2,3"}]})",
       R"(cannot read string into record field "map_offsets")"},
      {"text for an offset", R"({"vehicles":[{"uuid":"v","map_offsets":{"x_offset":"1.5"}}]})",
       R"(cannot read string into number field "x_offset")"},
      {"number for influx token", R"({"influx_details":{"token":7}})",
       R"(cannot read number into text field "token")"},
      {"list for variables", R"({"variables":[1,2]})",
       R"(cannot read array into map field "variables")"},
      {"text for a topic", R"({"vehicles":[{"uuid":"v","topics":{"pose":"/pose"}}]})",
       R"(cannot read string into record field "pose")"},
      {"offset beyond double range", R"({"vehicles":[{"map_offsets":{"x_offset":1e400}}]})",
       R"(number 1e400 is out of range for number field "x_offset")"},
      {"free-form number beyond double range", R"({"topics":{"big":-1e999}})",
       R"(number -1e999 is out of range for number field "topics")"},
      {"boolean for a text", R"({"integration_type":true})",
       R"(cannot read boolean into text field "integration_type")"},
      {"malformed", R"({"fleet":"f",})",
       "parse error at line 1, column 14: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      {"empty text", "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    Configuration conf;
    const Status st = codec::readJson(c.json, conf);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
  }
}

// The MIR variant is only ever written as YAML; it follows the same omission rules, and the
// logins the operator typed must read back as the same texts.
TEST(FleetRecords, MirConfigurationGolden) {
  MIRConfiguration mir;
  mir.UUID = "f-9";
  mir.Fleet = "mir fleet";
  mir.MqttID = "mqtt-9";
  mir.IntegrationType = "MIR";
  mir.InfluxDetails.Host = "influx:8086";
  mir.Variables = codec::ValueMap{{"site", "B"}};
  MiRVehicle withAll{"m-1",
                     "tok-m1",
                     "192.168.1.20",
                     "distributor",
                     "p@ss: #1",
                     VehicleTopicContainer{VehicleTopic{"/pose", "geometry_msgs/Pose"}},
                     codec::ValueMap{{"max_speed", 1.2}}};
  MiRVehicle bare{"m-2", "tok-m2", "", "", "", std::nullopt, codec::ValueMap{}};
  MiRVehicle emptyTopics{"m-3",       "tok-m3", "10.1.1.3", "yes", "null", VehicleTopicContainer{},
                         std::nullopt};
  mir.MIRVehicles = std::vector<MiRVehicle>{withAll, bare, emptyTopics};

  const std::string yaml = codec::writeYaml(mir, codec::YamlLayout::TwoSpace);
  expectGolden("records/mir.yaml", yaml);
  // The record above, written out by hand.
  const std::string expected =
      R"({"uuid":"f-9","fleet":"mir fleet","vehicles":[)"
      R"({"uuid":"m-1","token":"tok-m1","prefix":"192.168.1.20","username":"distributor",)"
      R"("password":"p@ss: #1","topics":{"pose":{"topic":"/pose","messageType":"geometry_msgs/Pose"}},)"
      R"("variables":{"max_speed":1.2}},)"
      R"({"uuid":"m-2","token":"tok-m2","prefix":"","username":"","password":"","variables":{}},)"
      R"({"uuid":"m-3","token":"tok-m3","prefix":"10.1.1.3","username":"yes","password":"null",)"
      R"("topics":{}}],)"
      R"("mqtt_id":"mqtt-9","influx_details":{"token":null,"host":"influx:8086"},)"
      R"("variables":{"site":"B"},"integration_type":"MIR"})";
  expectYamlReadsBackAsJson({{"mir", expected, yaml}});
}

}  // namespace
}  // namespace orvel::models
