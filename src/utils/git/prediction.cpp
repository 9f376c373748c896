// What SetupRepo would do, worked out read-only: the same decisions, checks and connection, up to
// the point where SetupRepo would start to write.

#include <git2.h>
#include <git2/sys/repository.h>

#include <string>

#include "models/repositories.hpp"
#include "net/address.hpp"
#include "utils/git.hpp"
#include "utils/git/clone_stage.hpp"
#include "utils/git/common.hpp"
#include "utils/git/origin.hpp"

namespace orvel::utils {
namespace {

using namespace git;
using Config = Owned<git_config, git_config_free>;

// A repository that lives in memory only, with the user's Git configuration: what a new clone
// sees of it before its own files exist, the url.<base>.insteadOf rules and proxy settings
// included.
Result<Repository> inMemoryRepository() {
  git_repository* created = nullptr;
  if (int rc = git_repository_new(&created); rc < 0) return gitError(rc);
  Repository repo(created);
  git_config* found = nullptr;
  if (int rc = ignoringLibraryLeaks([&] { return git_config_open_default(&found); }); rc < 0) {
    return gitError(rc);
  }
  const Config config(found);
  if (int rc = git_repository_set_config(repo.get(), config.get()); rc < 0) return gitError(rc);
  return repo;
}

// Everything a clone would bring is new to this disk, so which commit the remote holds changes
// nothing about what the run would change: the prediction asks the network nothing, and a token
// that the code host would refuse shows only when the clone runs. It checks what SetupRepo checks
// before its first byte goes out: the place, then the address in use.
Result<RepoPrediction> predictClone(const std::string& dir, const std::string& url, Transfer& t) {
  if (Status place = CloneStage(dir).check(); !place) return place.error();
  auto repo = inMemoryRepository();
  if (!repo) return repo.error();
  git_remote* created = nullptr;
  if (int rc = ignoringLibraryLeaks(
          [&] { return git_remote_create_anonymous(&created, repo->get(), url.c_str()); });
      rc < 0) {
    return gitError(rc);
  }
  const Remote remote(created);
  if (Status allowed = useAddress(t, repo->get(), git_remote_url(created)); !allowed) {
    return allowed.error();
  }
  RepoPrediction prediction;
  prediction.kind = RepoPrediction::Kind::Clone;
  prediction.address = net::shownAddress(t.url);
  return prediction;
}

// Compares origin's default branch with HEAD as the update's fast-forward would, without fetching.
Result<RepoPrediction> predictUpdate(const std::string& dir, const std::string& integrationType,
                                     const std::string& accessToken) {
  auto repo = openForUpdate(dir);
  if (!repo) return repo.error();
  auto t = updateTransfer(integrationType, accessToken);
  if (!t) return t.error();
  auto remote = lookUpOrigin(repo->get(), *t);
  if (!remote) return remote.error();
  const git_fetch_options fetch = fetchOptions(*t);
  git_oid target{};
  {
    AttachedLimits limits(*t);
    auto head = connectToDefaultBranch(remote->get(), *t, fetch, limits);
    if (!head) return head.error();
    target = *head;
    git_remote_disconnect(remote->get());
  }
  RepoPrediction prediction;
  prediction.address = net::shownAddress(t->url);
  prediction.remoteCommit = hashOf(target);
  git_oid local{};
  if (git_reference_name_to_id(&local, repo->get(), "HEAD") == 0) {
    prediction.localCommit = hashOf(local);
  }
  git_odb* found = nullptr;
  if (int rc = git_repository_odb(&found, repo->get()); rc < 0) return gitError(rc);
  const Owned<git_odb, git_odb_free> odb(found);
  // A commit that is not here cannot be in HEAD's history: the update brings it. Whether it then
  // fast-forwards shows only once its history is fetched.
  if (git_odb_exists(odb.get(), &target) == 0) {
    prediction.kind = RepoPrediction::Kind::Update;
    return prediction;
  }
  auto need = pullNeed(repo->get(), target);
  if (!need) return need.error();
  prediction.kind =
      *need == PullNeed::UpToDate ? RepoPrediction::Kind::Unchanged : RepoPrediction::Kind::Update;
  return prediction;
}

}  // namespace

Result<RepoPrediction> PredictRepo(const std::string& dir, bool useHTTP,
                                   const std::string& rosVersion,
                                   const std::string& integrationType,
                                   const std::string& accessToken) {
  if (Status s = initGit(); !s) return s.error();
  const TokenHidden hidden(accessToken);
  // SetupRepo first removes the stages of interrupted clones; they lie beside dir and do not
  // change whether dir holds a repository, so they are left alone here.
  if (holdsRepository(dir)) return predictUpdate(dir, integrationType, accessToken);
  Transfer t = transferFor(integrationType, accessToken);
  return predictClone(dir, models::GetGitRepoURL(integrationType, rosVersion, useHTTP), t);
}

}  // namespace orvel::utils
