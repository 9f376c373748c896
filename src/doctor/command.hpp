#pragma once
// doctor: walks everything the other commands depend on and tells the operator what is wrong and
// how to fix it.

#include "base/changes.hpp"
#include "base/error.hpp"
#include "models/params.hpp"
#include "models/results.hpp"
#include "models/service.hpp"

namespace orvel::doctor {

// Prints the report. Fails, with the summary line as its message, when any check failed.
// doctor only looks: a dry run runs it as it is.
Status Run(const models::RunParams& params, models::Service& service, base::ChangeList& changes,
           models::DoctorResult& result);

}  // namespace orvel::doctor
