#pragma once
// A MIR-family robot as its agent needs it: the fleet's vehicle plus the login the robot's own
// interface asks for. It has no serial number and no map offsets.

#include <optional>
#include <string>
#include <tuple>

#include "codec/schema.hpp"
#include "models/data.hpp"
#include "models/vehicle.hpp"

namespace orvel::models {

struct MiRVehicle {
  std::string UUID;
  std::string Token;
  std::string Prefix;  // the robot's IP address
  std::string Username;
  std::string Password;
  std::optional<VehicleTopicContainer> Topics;
  VariableMap Variables;
};

}  // namespace orvel::models

template <>
struct orvel::codec::Schema<orvel::models::MiRVehicle> {
  static constexpr auto fields() {
    using R = orvel::models::MiRVehicle;
    return std::make_tuple(
        codec::field(&R::UUID, "uuid", "uuid"), codec::field(&R::Token, "token", "token"),
        codec::field(&R::Prefix, "prefix", "prefix"),
        codec::field(&R::Username, "username", "username"),
        codec::field(&R::Password, "password", "password"),
        codec::field(&R::Topics, "topics", "topics", codec::kOmitEmptyYaml),
        codec::field(&R::Variables, "variables", "variables", codec::kOmitEmptyYaml));
  }
};
