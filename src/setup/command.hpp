#pragma once
// setup: turns an enrolled machine into a working robot-agent installation.

#include "base/error.hpp"
#include "models/params.hpp"

namespace orvel::setup {

Status Run(models::RunParams& params);

}  // namespace orvel::setup
