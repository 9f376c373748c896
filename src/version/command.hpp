#pragma once
// version: the build's version text, so that an operator can tell which build a robot runs.

#include <string>
#include <string_view>

#include "base/changes.hpp"
#include "base/error.hpp"
#include "models/params.hpp"
#include "models/results.hpp"
#include "models/service.hpp"

namespace orvel::version {

// "orvel <version>"; a build made for another service domain says so, since the same version
// number then talks to a different service.
std::string Line(std::string_view version, std::string_view domain, std::string_view defaultDomain);

Status Run(const models::RunParams& params, models::Service& service, base::ChangeList& changes,
           models::VersionResult& result);

}  // namespace orvel::version
