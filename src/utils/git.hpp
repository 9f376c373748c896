#pragma once
// Repository provisioning: the agent package is cloned, or updated when a clone is already there,
// in-process; the `git` program is only probed for.

#include <string>

#include "base/error.hpp"

namespace orvel::utils {

// What provisioning did to the agent repository, for the result a command reports.
struct RepoOutcome {
  enum class Kind { Cloned, Updated, Unchanged };
  Kind kind = Kind::Unchanged;
  std::string commit;  // the full hash of HEAD afterwards
};

// Succeeds when a `git` program can be run from the search path (without arguments it prints
// its usage and ends with status 1); fails with "git does not exist" otherwise.
Status FindGit();

// Whether the agent repository of integrationType is private, so that cloning or updating it
// needs ACCESS_TOKEN: every type but the public agents'.
bool NeedsAccessToken(const std::string& integrationType);

// Clones the agent repository of integrationType into dir, printing the code host's progress
// messages, the clone's location and its HEAD commit; when dir already holds a repository it
// announces so and updates it instead (UpdateRepo). accessToken is the code host's password for
// a private repository (empty: none was given); no message shows it.
Status SetupRepo(const std::string& dir, bool useHTTP, const std::string& rosVersion,
                 const std::string& integrationType, const std::string& accessToken,
                 RepoOutcome* outcome = nullptr);

// Fast-forwards the clone in dir to the default branch of its remote "origin" and prints the
// new HEAD commit, or that nothing was new.
Status UpdateRepo(const std::string& dir, const std::string& integrationType,
                  const std::string& accessToken, RepoOutcome* outcome = nullptr);

}  // namespace orvel::utils
