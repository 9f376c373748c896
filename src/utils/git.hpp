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

// Clones the agent repository of integrationType into dir, printing the code host's progress
// messages, the clone's location and its HEAD commit; when dir already holds a repository it
// announces so and updates it instead (UpdateRepo).
Status SetupRepo(const std::string& dir, bool useHTTP, const std::string& rosVersion,
                 const std::string& integrationType, RepoOutcome* outcome = nullptr);

// Fast-forwards the clone in dir to the default branch of its remote "origin" and prints the
// new HEAD commit, or that nothing was new.
Status UpdateRepo(const std::string& dir, const std::string& integrationType,
                  RepoOutcome* outcome = nullptr);

}  // namespace orvel::utils
