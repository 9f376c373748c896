#pragma once
// The agent's configuration files: the whole fleet in one file, one file per vehicle, or the
// MIR-family variant with the robots' logins. Files are replaced whole; new ones are created
// private (0600) because they hold vehicle tokens and passwords, while a file that already exists
// keeps the mode its owner gave it.

#include <string>
#include <string_view>

#include "base/changes.hpp"
#include "base/error.hpp"
#include "models/fleets.hpp"
#include "models/mir_configuration.hpp"

namespace orvel::setup {

// filename with ".yaml" appended unless it already ends in exactly that (letter case counts).
std::string yamlFileName(std::string_view filename);

// Writes the fleet as configPath/filename(.yaml) after echoing where it goes and what it holds,
// tokens shown as the redaction mark. The echo comes first, so it appears even when the write
// fails. Errors: "error creating configuration file" (no cause), "error writing data to file - …".
Status dumpSingle(const std::string& configPath, const models::Configuration& conf,
                  const std::string& filename, base::ChangeList& changes);

// One dumpSingle per vehicle, named "<filename>-<vehicle UUID>". Stops at the first failure (files
// already written stay). A vehicle UUID that is not a plain file name ("", ".", "..", with "/" or
// NUL) is refused before anything is written for it.
Status dumpSplit(const std::string& configPath, const models::Configuration& conf,
                 const std::string& filename, base::ChangeList& changes);

// Writes the MIR-family file. Only a banner is printed: the content holds passwords. Errors:
// "error creating configuration file - …", "error writing data to file - …".
Status dumpSingleMIR(const std::string& configPath, const models::MIRConfiguration& mirConf,
                     const std::string& filename, base::ChangeList& changes);

}  // namespace orvel::setup
