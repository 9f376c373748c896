#pragma once
// The map description: a ROS map_server description of an occupancy-grid image plus the service's
// version text of the map. MapConfig is what the tool reads, uploads and writes;
// MapConfigMarshalHelper is the form the service sends it in (the origin as texts).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "codec/schema.hpp"

namespace orvel::models {

// The names of the two downloaded files, in the directory the service names for the map.
inline constexpr std::string_view kGeneratedMapDescription = "orvel_map_gen.yaml";
inline constexpr std::string_view kGeneratedMapImage = "orvel_map_gen.pgm";

struct MapConfig {
  // A local description's image path as written there; the storage directory in a received one;
  // the downloaded image file after ValidateGenerated.
  std::string ImagePath;
  std::string Mode;
  float Resolution = 0;
  std::vector<float> Origin;  // normally x, y and yaw
  uint32_t Negate = 0;
  float OccupiedThresh = 0;
  float FreeThresh = 0;
  // The generated description file; set only by ValidateGenerated.
  std::string FilePath;
  // Compared as text, never interpreted: "3" and "3.0" are different versions.
  std::string Version;
  // The origin as separate values, for the JSON form only; filled by Validate.
  float OriginX = 0;
  float OriginY = 0;
  float OriginZ = 0;

  Status Validate();
  Status verifyPathExists() const;
  // Turns the received directory into the paths of the two downloaded files.
  Status ValidateGenerated();
  // Whether the stored description's version differs from this one's (yes when none is stored).
  Result<bool> ShouldUpdateMap() const;
  Status WriteGenerated() const;
};

struct MapConfigMarshalHelper {
  std::string ImagePath;
  std::string Mode;
  float Resolution = 0;
  std::vector<std::string> Origin;
  uint32_t Negate = 0;
  float OccupiedThresh = 0;
  float FreeThresh = 0;
  std::string FilePath;
  std::string Version;
  float OriginX = 0;
  float OriginY = 0;
  float OriginZ = 0;

  Result<MapConfig> ToMapConfig() const;
};

// A decimal or hexadecimal floating-point text, or an infinity or not-a-number word, with an
// optional sign and nothing around it, rounded to the nearest single. Only overflow is refused;
// values too small for a single become 0 or a subnormal.
Result<float> parseSingle(std::string_view text);

}  // namespace orvel::models

// The YAML keys are map_server's; the JSON keys are the service's. Singles travel inside JSON
// strings, except the origin list on its way up. FilePath belongs to neither form. Both forms of
// the description share one table.
namespace orvel::models {
template <class R>
constexpr auto mapDescriptionFields() {
  constexpr unsigned kSingle = codec::kOmitEmptyJson | codec::kJsonNumberInString;
  return std::make_tuple(
      codec::field(&R::ImagePath, "image_dir", "image", codec::kOmitEmptyJson),
      codec::field(&R::Mode, "mode", "mode", codec::kOmitEmptyJson),
      codec::field(&R::Resolution, "resolution", "resolution", kSingle),
      codec::field(&R::Origin, "origin", "origin", codec::kOmitEmptyJson),
      codec::field(&R::Negate, "negate", "negate", codec::kOmitEmptyJson),
      codec::field(&R::OccupiedThresh, "occupied_thresh", "occupied_thresh", kSingle),
      codec::field(&R::FreeThresh, "free_thresh", "free_thresh", kSingle),
      codec::field(&R::Version, "version", "version", codec::kOmitEmptyJson),
      codec::field(&R::OriginX, "origin_x", "", codec::kJsonNumberInString),
      codec::field(&R::OriginY, "origin_y", "", codec::kJsonNumberInString),
      codec::field(&R::OriginZ, "origin_z", "", codec::kJsonNumberInString));
}
}  // namespace orvel::models

template <>
struct orvel::codec::Schema<orvel::models::MapConfig> {
  static constexpr auto fields() {
    return models::mapDescriptionFields<orvel::models::MapConfig>();
  }
};

template <>
struct orvel::codec::Schema<orvel::models::MapConfigMarshalHelper> {
  static constexpr auto fields() {
    return models::mapDescriptionFields<orvel::models::MapConfigMarshalHelper>();
  }
};
