#pragma once
// The maps command: "up" sends a local map (image, then its sealed description) to the service,
// "down" fetches the service's map when its version differs from the one stored locally.

#include <string>

#include "base/changes.hpp"
#include "base/error.hpp"
#include "codec/schema.hpp"
#include "models/params.hpp"
#include "models/results.hpp"
#include "models/service.hpp"
#include "models/system.hpp"

namespace orvel::maps {

// The least a configuration file given to "down" must be: YAML that reads as a mapping. The
// agent configuration that setup writes is one.
struct OrvelConfig {
  std::string FleetToken;
};

Status Run(const models::RunParams& params, models::Service& service, base::ChangeList& changes,
           models::MapsResult& result);

// What one map run works with.
struct MapRun {
  const models::SystemConfiguration& system;
  const models::Service& service;
  base::ChangeList& changes;
  models::MapsResult& result;
};

// The two modes; path is the value of the path option.
Status up(const std::string& path, MapRun& run);
Status down(const std::string& path, MapRun& run);

}  // namespace orvel::maps

template <>
struct orvel::codec::Schema<orvel::maps::OrvelConfig> {
  static constexpr auto fields() {
    using R = orvel::maps::OrvelConfig;
    return std::make_tuple(codec::field(&R::FleetToken, "", "fleet"));
  }
};
