#pragma once
// The map description: a ROS map_server description of an occupancy-grid image plus the service's
// version text of the map. MapConfig is what the tool reads, uploads and writes;
// MapConfigMarshalHelper is the form the service sends it in (the origin as texts).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/changes.hpp"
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
  Status WriteGenerated(base::ChangeList& changes) const;
  // Rewrites the stored description when it differs from what WriteGenerated would write now
  // (descriptions written by earlier releases carry the same version in a form that map servers
  // refuse). Same precondition as WriteGenerated; the same errors.
  Status RefreshGenerated(base::ChangeList& changes) const;
  // The text WriteGenerated writes: the image named by its file name alone, since it always sits
  // beside the description and map servers resolve it from there.
  std::string generatedText() const;
};

// A local description as its file gave it: the record, and the keys that had a value there (a
// key with an empty value counts as missing, as it does for the map servers).
struct LocalMapDescription {
  MapConfig config;
  std::vector<std::string> keys;
};

// Reads a local description's YAML the way the map servers read it: "negate" may also be a
// boolean (the ROS 2 map server's reading). Fails with the YAML reader's error.
Result<LocalMapDescription> ReadMapDescription(std::string_view text);

// Validate, then refuse what a map server would refuse to load, before anything is sent: a
// missing resolution, origin, occupied_thresh, free_thresh or negate, an origin of other than two
// or three numbers, a mode other than trinary, scale or raw in any letter case (which is then
// made lower case). file names the description in the messages.
Status ValidateForMapServer(LocalMapDescription& description, std::string_view file);

// Where the image of the description at descriptionPath is: an absolute image path as it stands;
// a relative one beside the description, as the map servers take it, or, when no file is there,
// from the working directory, where earlier releases took it.
std::string ResolveImagePath(std::string_view descriptionPath, std::string_view imagePath);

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
      // Both map servers refuse an empty mode but default a missing one.
      codec::field(&R::Mode, "mode", "mode", codec::kOmitEmpty),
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
