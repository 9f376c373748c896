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

// What SetupRepo would do to dir, worked out without changing anything on disk: no clone, no
// fetch, no reference, object or setting written. An update asks the remote which commit its
// default branch names, through the connection SetupRepo's update uses (credentials, host-key
// checks, proxy, time limits); a clone asks nothing. It fails where SetupRepo would fail before
// changing anything, with the same message.
struct RepoPrediction {
  enum class Kind { Clone, Update, Unchanged };
  Kind kind = Kind::Unchanged;
  // The remote address in use, after the user's url.<base>.insteadOf rules, as it may be shown:
  // without credentials.
  std::string address;
  std::string localCommit;   // full hash of HEAD; "" for a clone or an unborn HEAD
  std::string remoteCommit;  // full hash of origin's default branch; "" for a clone
};
Result<RepoPrediction> PredictRepo(const std::string& dir, bool useHTTP,
                                   const std::string& rosVersion,
                                   const std::string& integrationType,
                                   const std::string& accessToken);

// Fast-forwards the clone in dir to the default branch of its remote "origin" and prints the
// new HEAD commit, or that nothing was new.
Status UpdateRepo(const std::string& dir, const std::string& integrationType,
                  const std::string& accessToken, RepoOutcome* outcome = nullptr);

}  // namespace orvel::utils
