#pragma once
// Runs the table of checks: each check once the checks it depends on have finished, the checks of
// one round side by side, a check whose prerequisite failed or was skipped not at all.

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "doctor/check.hpp"

namespace orvel::doctor {

// The findings in table order. onFound sees each finding in table order as soon as it and every
// finding before it are known, so a report can be printed while later checks still run.
std::vector<Finding> runChecks(std::span<const Check> table, Context& context,
                               const std::function<void(std::size_t, const Finding&)>& onFound);

}  // namespace orvel::doctor
