#pragma once
// The floor map the map description tests start from.

#include "models/maps.hpp"

namespace orvel::models {

inline MapConfig floorMap() {
  MapConfig config;
  config.ImagePath = "maps/site/floor1.pgm";
  config.Mode = "trinary";
  config.Resolution = 0.05f;
  config.Origin = {-10.0f, -10.0f, 0.0f};
  config.OccupiedThresh = 0.65f;
  config.FreeThresh = 0.196f;
  return config;
}

}  // namespace orvel::models
