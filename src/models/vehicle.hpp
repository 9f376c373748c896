#pragma once
// One robot of a fleet: its identity and access token, its network prefix, the topics the agent
// talks on, where its map sits relative to the fleet's, and free-form settings.

#include <optional>
#include <string>
#include <tuple>

#include "codec/schema.hpp"
#include "models/data.hpp"

namespace orvel::models {

struct VehicleTopic {
  std::string Topic;
  std::string MessageType;
};

// The six topics an agent knows. A topic under any other name has nowhere to go and is dropped, so
// an agent never sees a setting it would not understand. The keys mix two naming styles because
// the agents read them that way.
struct VehicleTopicContainer {
  std::optional<VehicleTopic> Pose;
  std::optional<VehicleTopic> Battery;
  std::optional<VehicleTopic> Goal;
  std::optional<VehicleTopic> GoalCancel;
  std::optional<VehicleTopic> GoalArray;
  std::optional<VehicleTopic> GoalStatus;
};

// A missing offset is 0: no shift along that axis.
struct MapOffsets {
  double XOffset = 0;
  double YOffset = 0;
  double ROffset = 0;
};

struct Vehicle {
  std::string UUID;
  std::string Token;
  std::string Prefix;
  std::string SerialNumber;
  std::optional<VehicleTopicContainer> Topics;
  std::optional<models::MapOffsets> MapOffsets;
  VariableMap Variables;
};

}  // namespace orvel::models

template <>
struct orvel::codec::Schema<orvel::models::VehicleTopic> {
  static constexpr auto fields() {
    using R = orvel::models::VehicleTopic;
    return std::make_tuple(codec::field(&R::Topic, "topic", "topic"),
                           codec::field(&R::MessageType, "messageType", "messageType"));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::VehicleTopicContainer> {
  static constexpr auto fields() {
    using R = orvel::models::VehicleTopicContainer;
    constexpr unsigned omit = codec::kOmitEmpty;
    return std::make_tuple(codec::field(&R::Pose, "pose", "pose", omit),
                           codec::field(&R::Battery, "battery", "battery", omit),
                           codec::field(&R::Goal, "goal", "goal", omit),
                           codec::field(&R::GoalCancel, "goal_cancel", "goal_cancel", omit),
                           codec::field(&R::GoalArray, "goalArray", "goalArray", omit),
                           codec::field(&R::GoalStatus, "goalStatus", "goalStatus", omit));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::MapOffsets> {
  static constexpr auto fields() {
    using R = orvel::models::MapOffsets;
    return std::make_tuple(codec::field(&R::XOffset, "x_offset", "x_offset"),
                           codec::field(&R::YOffset, "y_offset", "y_offset"),
                           codec::field(&R::ROffset, "r_offset", "r_offset"));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::Vehicle> {
  static constexpr auto fields() {
    using R = orvel::models::Vehicle;
    return std::make_tuple(
        codec::field(&R::UUID, "uuid", "uuid"), codec::field(&R::Token, "token", "token"),
        codec::field(&R::Prefix, "prefix", "prefix"),
        codec::field(&R::SerialNumber, "serial_number", "serial_number"),
        codec::field(&R::Topics, "topics", "topics", codec::kOmitEmptyYaml),
        codec::field(&R::MapOffsets, "map_offsets", "map_offsets", codec::kOmitEmpty),
        codec::field(&R::Variables, "variables", "variables", codec::kOmitEmptyYaml));
  }
};
