#pragma once
// The agent repositories on the code host: which repository serves an integration type, and the
// address it is cloned from.

#include <string>
#include <string_view>

namespace orvel::models {

// The address of the agent repository for an integration type: "https://HOST/ORG/PATH" when
// http is true, "git@HOST:ORG/PATH" otherwise. A vendor's address variable for the requested
// form, when set and not empty, replaces the built address.
std::string GetGitRepoURL(std::string_view integrationType, std::string_view version, bool http);

}  // namespace orvel::models
