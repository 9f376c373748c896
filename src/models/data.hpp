#pragma once
// Free-form settings as the service sends them: any JSON value, kept with its structure so that it
// reaches the agent's files and the posted copy unchanged.

#include <optional>

#include "codec/value.hpp"

namespace orvel::models {

// null, a boolean, a double, text, a list or a map of further free-form values.
using FreeForm = codec::Value;

// Named settings. Absent (key missing or null) and present-but-empty are told apart because the
// posted copy must give back what was received: null for the one, {} for the other.
using VariableMap = std::optional<codec::ValueMap>;

}  // namespace orvel::models
