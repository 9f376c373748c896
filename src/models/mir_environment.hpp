#pragma once
// Completion of a MIR-family fleet configuration by the operator: each robot's address when the
// service has none, and the login of every robot, which the service never holds.

#include "models/answers.hpp"
#include "models/fleets.hpp"
#include "models/mir_configuration.hpp"

namespace orvel::models {

// Asks on the console, one vehicle after the other: the address (only when the vehicle has no
// prefix), the user name, then the password without echo; only the address is echoed afterwards,
// the user name and the password get their labels alone. Answers are taken as typed, empty ones
// included; at the end of standard input the remaining answers are empty. The integration type is
// the one exported in INTEGRATION_TYPE, not the record's. Nothing in it fails.
//
// With answers given ahead of time (checked with CheckMirAnswers), the same questions are shown
// and answered from them instead of the console; a missing answer is taken as empty.
MIRConfiguration GetMIREnvironmentConfiguration(const Configuration& conf,
                                                const Answers* answers = nullptr);

}  // namespace orvel::models
