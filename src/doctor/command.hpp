#pragma once
// doctor: walks everything the other commands depend on and tells the operator what is wrong and
// how to fix it.

#include "base/error.hpp"
#include "models/params.hpp"

namespace orvel::doctor {

// Prints the report. Fails, with the summary line as its message, when any check failed.
Status Run(models::RunParams& params);

}  // namespace orvel::doctor
