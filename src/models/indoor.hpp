/*
 * Holds one map point as plain data and ties its fields to their serialized names through a codec
 * schema.
 */
#pragma once
// A named point on the fleet's map.

#include <string>

#include "codec/schema.hpp"

namespace orvel::models {

struct IndoorPoint {
  std::string UUID;
  std::string Name;
  std::string PointType;
  float X = 0;
  float Y = 0;
  float Rotation = 0;
};

}  // namespace orvel::models

template <>
struct orvel::codec::Schema<orvel::models::IndoorPoint> {
  static constexpr auto fields() {
    using R = orvel::models::IndoorPoint;
    // The JSON name comes first, the YAML name second; they differ only for the coordinates, X
    // being "x" and then "x_coordinate".
    return std::make_tuple(
        codec::field(&R::UUID, "uuid", "uuid"), codec::field(&R::Name, "name", "name"),
        codec::field(&R::PointType, "point_type", "point_type"),
        codec::field(&R::X, "x", "x_coordinate"), codec::field(&R::Y, "y", "y_coordinate"),
        codec::field(&R::Rotation, "rotation", "rotation"));
  }
};
