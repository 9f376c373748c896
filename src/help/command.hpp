#pragma once
// help and legal: texts the service publishes, read without credentials.

#include <string>

#include "base/error.hpp"
#include "models/params.hpp"

namespace orvel::help {

Status Run(models::RunParams& params);
Status RunLegal(models::RunParams& params);
Status run(const std::string& ns, models::RunParams& params);

}  // namespace orvel::help
