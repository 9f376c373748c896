/*
 * Reports the build's version and commit in the result and prints a line for people, which names
 * the service domain only when it differs from the default.
 */
#include "version/command.hpp"

#include "base/console.hpp"
#include "models/constants.hpp"
#include "version_info.hpp"

namespace orvel::version {

// Version "1.2" with domain "a" and default "b" gives "orvel 1.2 (service domain a)".
std::string Line(std::string_view version, std::string_view domain,
                 std::string_view defaultDomain) {
  std::string line = "orvel ";
  line += version;
  if (domain != defaultDomain) {
    line += " (service domain ";
    line += domain;
    line += ')';
  }
  return line;
}

Status Run(const models::RunParams&, models::Service&, base::ChangeList&,
           models::VersionResult& result) {
  result.Version = std::string(kVersionText);
  result.Commit = std::string(kCommit);
  base::printLine(Line(kVersionText, models::kServiceDomain, kDefaultServiceDomain));
  return {};
}

}  // namespace orvel::version
