#pragma once
// Enrolment by PIN (init) and its proof by a sealed round trip (verify).

#include <memory>

#include "base/error.hpp"
#include "models/params.hpp"
#include "models/system.hpp"

namespace orvel::initializer {

Status Run(models::RunParams& params);
Status RunVerification(models::RunParams& params);

Result<std::shared_ptr<models::SystemConfiguration>> getSystemConfiguration(
    models::RunParams& params);
Status postVerification(const models::SystemConfiguration& system, models::RunParams& params);

}  // namespace orvel::initializer
