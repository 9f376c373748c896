#pragma once
// setup: turns an enrolled machine into a working robot-agent installation.

#include "base/changes.hpp"
#include "base/error.hpp"
#include "models/params.hpp"
#include "models/results.hpp"
#include "models/service.hpp"

namespace orvel::setup {

// A dry run fetches the fleet configuration and the device configuration (both only read), works
// out every file and the repository's fate, and writes, clones and posts nothing.
Status Run(const models::RunParams& params, models::Service& service, base::ChangeList& changes,
           models::SetupResult& result);

}  // namespace orvel::setup
