#pragma once
// help and legal: texts the service publishes, read without credentials.

#include <string>

#include "base/changes.hpp"
#include "base/error.hpp"
#include "models/params.hpp"
#include "models/results.hpp"
#include "models/service.hpp"

namespace orvel::help {

// help and legal read a text the service publishes; they change nothing, so a dry run runs them.
Status Run(const models::RunParams& params, models::Service& service, base::ChangeList& changes,
           models::TextResult& result);
Status RunLegal(const models::RunParams& params, models::Service& service,
                base::ChangeList& changes, models::TextResult& result);
Status run(const std::string& ns, models::Service& service, models::TextResult& result);

}  // namespace orvel::help
