#pragma once
// Completion of a MIR-family fleet configuration by the operator: each robot's address when the
// service has none, and the login of every robot, which the service never holds.

#include "models/fleets.hpp"
#include "models/mir_configuration.hpp"

namespace orvel::models {

// Asks on the console, one vehicle after the other: the address (only when the vehicle has no
// prefix), the user name, then the password without echo. Answers are taken as typed, empty ones
// included; at the end of standard input the remaining answers are empty. The integration type is
// the one exported in INTEGRATION_TYPE, not the record's. Nothing in it fails.
MIRConfiguration GetMIREnvironmentConfiguration(const Configuration& conf);

}  // namespace orvel::models
