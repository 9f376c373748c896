/*
 * Holds the data that SystemConfiguration::PrepareForVerification seals, and the status read from
 * the reply, each with the field table that names its keys.
 */
#pragma once
// The verification payload and the service's opened answer.

#include <cstdint>
#include <optional>
#include <string>

#include "codec/schema.hpp"
#include "codec/value.hpp"

namespace orvel::models {

// Member order matters: PrepareForVerification fills this struct by position, so a member added or
// moved here must be matched there.
struct VerificationData {
  std::string UUID;
  std::string Fleet;
  std::string MqttID;
  std::string Token;
  int32_t Version = 0;
  // PrepareForVerification leaves this absent.
  std::optional<codec::ValueMap> Variables;
};

struct VerificationResponseData {
  std::string Status;
};

}  // namespace orvel::models

template <>
struct orvel::codec::Schema<orvel::models::VerificationData> {
  static constexpr auto fields() {
    using R = orvel::models::VerificationData;
    return std::make_tuple(
        codec::field(&R::UUID, "uuid", ""), codec::field(&R::Fleet, "fleet", ""),
        codec::field(&R::MqttID, "mqtt_id", ""), codec::field(&R::Token, "token", ""),
        codec::field(&R::Version, "version", ""), codec::field(&R::Variables, "variables", ""));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::VerificationResponseData> {
  static constexpr auto fields() {
    using R = orvel::models::VerificationResponseData;
    return std::make_tuple(codec::field(&R::Status, "status", ""));
  }
};
