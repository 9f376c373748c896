#pragma once
// The remote "origin" and the connection to it, as a clone, an update and the prediction of either
// meet them: the checks of the address in use, libgit2's callbacks (credentials, host keys,
// progress), the transfer limits, and the refusals named as the commands report them. One set
// for all, so that a prediction fails where the real run would and with the same words.

#include <git2.h>

#include <optional>
#include <string>

#include "base/error.hpp"
#include "utils/git/common.hpp"
#include "utils/git/transport_limits.hpp"

namespace orvel::utils::git {

// Refuses the address in use (after the user's url.<base>.insteadOf rules) before anything is
// sent when it would carry the credentials in clear or go through a proxy that libgit2 would quote
// whole in its message; otherwise records it in t and counts its bytes where they can be seen.
Status useAddress(Transfer& t, git_repository* repo, const char* url);

// The callbacks, proxy and redirect rule of every transfer.
void setConnection(Transfer& t, git_remote_callbacks& callbacks, git_proxy_options& proxy,
                   git_remote_redirect_t& redirects);

// What a failed transfer reports: a limit that ended it, a refused address or credentials, or the
// code host's refusal by its meaning.
Error transferError(int code, const Transfer& t, const std::optional<Error>& limit);

// The limits of one transfer, attached to it while they live.
class AttachedLimits {
 public:
  explicit AttachedLimits(Transfer& t);
  ~AttachedLimits();
  AttachedLimits(const AttachedLimits&) = delete;
  AttachedLimits& operator=(const AttachedLimits&) = delete;
  TransferLimits& limits() { return limits_; }

 private:
  Transfer& transfer_;
  TransferLimits limits_;
};

// Whether dir itself holds a repository; the directories above it are not searched.
bool holdsRepository(const std::string& dir);

// The repository in dir, when it is one an update can fast-forward.
Result<Repository> openForUpdate(const std::string& dir);

// The credentials of an update; a private repository's missing token stops it before the network.
Result<Transfer> updateTransfer(const std::string& integrationType, const std::string& accessToken);

// The remote "origin" of repo, its address checked and recorded in t.
Result<Remote> lookUpOrigin(git_repository* repo, Transfer& t);

// Fetch options with the connection of every transfer (setConnection).
git_fetch_options fetchOptions(Transfer& t);

// Connects to remote within limits and returns the commit its HEAD names: the default branch that
// an update fast-forwards to. Nothing is fetched; the connection stays open for a download.
Result<git_oid> connectToDefaultBranch(git_remote* remote, Transfer& t,
                                       const git_fetch_options& fetch, AttachedLimits& limits);

// Whether the current branch (or a detached or unborn HEAD) already holds target or can
// fast-forward to it; target must be in the repository. Diverged histories are refused.
enum class PullNeed { UpToDate, FastForward };
Result<PullNeed> pullNeed(git_repository* repo, const git_oid& target);

// The full hash of an object.
std::string hashOf(const git_oid& id);

}  // namespace orvel::utils::git
