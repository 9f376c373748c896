#pragma once
// The fleet configuration of a MIR-family integration: the fleet's record with robots that carry
// their logins. It is only ever written as the agent's file, never posted.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/schema.hpp"
#include "models/data.hpp"
#include "models/fleets.hpp"
#include "models/mir_vehicle.hpp"

namespace orvel::models {

struct MIRConfiguration {
  std::string UUID;
  std::string Fleet;
  FreeForm Topics;
  std::optional<std::vector<MiRVehicle>> MIRVehicles;
  std::string MqttID;
  FleetInfluxDetails InfluxDetails;
  VariableMap Variables;
  std::string IntegrationType;
};

}  // namespace orvel::models

template <>
struct orvel::codec::Schema<orvel::models::MIRConfiguration> {
  static constexpr auto fields() {
    using R = orvel::models::MIRConfiguration;
    return std::make_tuple(
        codec::field(&R::UUID, "uuid", "uuid", codec::kOmitEmptyYaml),
        codec::field(&R::Fleet, "fleet", "fleet"),
        codec::field(&R::Topics, "topics", "topics", codec::kOmitEmptyYaml),
        codec::field(&R::MIRVehicles, "vehicles", "vehicles"),
        codec::field(&R::MqttID, "mqtt_id", "mqtt_id"),
        codec::field(&R::InfluxDetails, "influx_details", "influx_details"),
        codec::field(&R::Variables, "variables", "variables"),
        codec::field(&R::IntegrationType, "integration_type", "integration_type"));
  }
};
