#pragma once
// The fleet configuration: the fleet as the service hands it to an enrolled machine. It arrives as
// JSON inside the envelope, goes into the agent's files as YAML and is posted back as JSON.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/schema.hpp"
#include "models/data.hpp"
#include "models/vehicle.hpp"

namespace orvel::models {

// Access to the fleet's time-series database; either part may be missing.
struct FleetInfluxDetails {
  std::optional<std::string> Token;
  std::optional<std::string> Host;
};

struct Configuration {
  std::string UUID;
  std::string Fleet;
  FreeForm Topics;
  // Absent and empty differ only in the posted copy (null against []).
  std::optional<std::vector<Vehicle>> Vehicles;
  std::string MqttID;
  FleetInfluxDetails InfluxDetails;
  VariableMap Variables;
  std::string IntegrationType;

  // One piece per vehicle, in vehicle order: the fleet reduced to that vehicle, for agents that
  // run one process per robot. Pieces carry no influx details, variables or integration type.
  // Defined in configuration.cpp.
  std::vector<Configuration> Split() const;
};

}  // namespace orvel::models

template <>
struct orvel::codec::Schema<orvel::models::FleetInfluxDetails> {
  static constexpr auto fields() {
    using R = orvel::models::FleetInfluxDetails;
    return std::make_tuple(codec::field(&R::Token, "token", "token"),
                           codec::field(&R::Host, "host", "host"));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::Configuration> {
  static constexpr auto fields() {
    using R = orvel::models::Configuration;
    return std::make_tuple(
        codec::field(&R::UUID, "uuid", "uuid", codec::kOmitEmptyYaml),
        codec::field(&R::Fleet, "fleet", "fleet"),
        codec::field(&R::Topics, "topics", "topics", codec::kOmitEmptyYaml),
        codec::field(&R::Vehicles, "vehicles", "vehicles"),
        codec::field(&R::MqttID, "mqtt_id", "mqtt_id"),
        codec::field(&R::InfluxDetails, "influx_details", "influx_details"),
        codec::field(&R::Variables, "variables", "variables"),
        codec::field(&R::IntegrationType, "integration_type", "integration_type"));
  }
};
