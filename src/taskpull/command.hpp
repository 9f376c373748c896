#pragma once
// pull-schedules: saves the fleet's task schedules in the system store directory.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "models/params.hpp"
#include "models/system.hpp"
#include "models/tasks.hpp"

namespace orvel::taskpull {

using ScheduleList = std::variant<std::optional<std::vector<models::ScheduledTask>>,
                                  std::optional<std::vector<models::SmachScheduledTask>>>;

struct puller {
  models::RunParams* params;
  std::shared_ptr<models::SystemConfiguration> system;

  Result<ScheduleList> pullTasks(const std::string& format) const;
};

Status validateFormat(const std::string& format);
Status Run(models::RunParams& params);

}  // namespace orvel::taskpull
