/*
 * Builds a fleet configuration with known tokens in it, and searches texts for secrets or counts
 * how often a part occurs.
 */
#include "support/secrets.hpp"

#include <gtest/gtest.h>

#include "codec/json.hpp"

namespace orvel::testing {

models::Configuration secretFleet() {
  models::Configuration conf;
  const std::string json = R"({"uuid":"f-r","fleet":"redaction","vehicles":[
      {"uuid":"a","token":"VEHICLE-TOKEN-7b1e","prefix":"10.0.0.1","serial_number":"s"},
      {"uuid":"b","token":"VEHICLE-TOKEN-2c9d","variables":{"note":"keep"}}],
      "mqtt_id":"m","influx_details":{"token":"INFLUX-TOKEN-55aa","host":"influx"},
      "variables":{"k":1},"integration_type":"OTTO"})";
  EXPECT_TRUE(codec::readJson(json, conf).ok());
  return conf;
}

void expectNoSecret(const std::string& text, const std::string& what) {
  for (const std::string& secret : kSecrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << what << " shows " << secret;
  }
}

size_t occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count: aa is found twice in aaa. An empty
  // part matches at every position, which gives the length plus one.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace orvel::testing
