#pragma once
// pull-schedules: saves the fleet's task schedules in the system store directory.

#include <memory>
#include <string>

#include "base/changes.hpp"
#include "base/error.hpp"
#include "models/params.hpp"
#include "models/results.hpp"
#include "models/service.hpp"
#include "models/system.hpp"
#include "taskpull/conversion.hpp"

namespace orvel::taskpull {

struct puller {
  const models::Service* service;
  std::shared_ptr<models::SystemConfiguration> system;

  // Requests the schedules in the format and hands the answer's body to the conversion as it
  // arrives; fails when the request fails or the service answers with an unexpected status.
  Status pullTasks(const std::string& format, Conversion& conversion) const;
};

Status validateFormat(const std::string& format);
Status Run(const models::RunParams& params, models::Service& service, base::ChangeList& changes,
           models::PullSchedulesResult& result);

}  // namespace orvel::taskpull
