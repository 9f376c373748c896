#pragma once
// The next step after a first mistake: one line for standard error (and the result object's
// "hint"), worked out from what the person typed and how the run ended. The messages on standard
// output and the exit statuses are the commands' own and stay as they are.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/params.hpp"

namespace orvel::hints {

// commands: every command word, in the order of the command table.

// No command word at all: the usage, the commands and where the help is.
std::string noCommand(const std::vector<std::string_view>& commands);

// A command word that names no command: the nearest one when it is a slip of the keyboard, else
// the list.
std::string unknownCommand(std::string_view word, const std::vector<std::string_view>& commands);

// What a failed run of command should try next; empty when there is nothing better to say than
// the message itself. notEnrolled: the command needs the enrolment record and there is none.
std::string afterFailure(std::string_view command, const models::RunParams& params,
                         const Error& error, bool notEnrolled);

// Edit distance (insertions, deletions, substitutions, swaps of neighbours), letter case ignored.
size_t editDistance(std::string_view a, std::string_view b);

}  // namespace orvel::hints
