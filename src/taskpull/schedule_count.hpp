#pragma once
// The number of schedules in the file pull-schedules wrote, for its -json result: the items of
// the file's top-level list, read back in pieces so that memory does not grow with the file.

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace orvel::taskpull {

// format "json": the YAML list written to tasks.yaml, whose items start at the first column;
// "smach": the JSON list written to tasks.smach.json.
Result<int32_t> countSchedules(const std::string& path, const std::string& format);

}  // namespace orvel::taskpull
