/*
 * Clones the agent repository with libgit2, or fast-forwards the clone that is already there.
 * SetupRepo makes the choice: a directory holding a repository goes to UpdateRepo, otherwise
 * cloneRepository clones into a stage and moves the result into place. UpdateRepo goes through
 * pull, which downloads from origin, and fastForward, which moves the files and then the branch. A
 * Transfer holds the connection state of one run; libgit2 hands its address back to the callbacks
 * as a void pointer, so it has to outlive the clone or fetch.
 */
#include <fmt/format.h>
#include <git2.h>

#include <optional>
#include <string>

#include "models/repositories.hpp"
#include "utils/git.hpp"
#include "utils/git/clone_progress.hpp"
#include "utils/git/clone_stage.hpp"
#include "utils/git/commit_summary.hpp"
#include "utils/git/common.hpp"
#include "utils/git/origin.hpp"

namespace orvel::utils {
namespace {

using namespace git;

// Checkout begins once git_clone has finished fetching, so the connection's limits are disarmed
// here and slow disk writes cannot trip them. It runs repeatedly during the checkout.
void onCheckout(const char* /*path*/, size_t completed, size_t total, void* payload) {
  auto& t = *static_cast<Transfer*>(payload);
  if (t.limits != nullptr) t.limits->disarm();
  if (t.progress != nullptr) t.progress->checkout(completed, total);
}

// Stands in for git_clone's own creation of the remote, so the address can be checked before
// anything connects to it. A negative return ends the clone.
int createOrigin(git_remote** out, git_repository* repo, const char* name, const char* url,
                 void* payload) {
  auto& t = *static_cast<Transfer*>(payload);
  const int rc = ignoringLibraryLeaks([&] { return git_remote_create(out, repo, name, url); });
  if (rc < 0) return rc;
  // The remote holds the address after the user's insteadOf rules; libgit2 frees it on failure.
  if (Status allowed = useAddress(t, repo, git_remote_url(*out)); !allowed) {
    // A callback can return only a number, so the refusal's text is left as libgit2's last error
    // and GIT_EUSER stops the clone.
    git_error_set_str(GIT_ERROR_NET, allowed.error().message().c_str());
    return GIT_EUSER;
  }
  return 0;
}

Result<Repository> cloneRepository(const std::string& url, const std::string& dir, Transfer& t) {
  CloneStage stage(dir);
  if (Status prepared = stage.prepare(); !prepared) return prepared.error();
  git_clone_options options;
  git_clone_options_init(&options, GIT_CLONE_OPTIONS_VERSION);
  setConnection(t, options.fetch_opts.callbacks, options.fetch_opts.proxy_opts,
                options.fetch_opts.follow_redirects);
  // A clone takes every tag, while the update in pull uses the AUTO mode, which follows only tags
  // pointing at objects being fetched.
  options.fetch_opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
  options.remote_cb = createOrigin;
  options.remote_cb_payload = &t;
  options.checkout_opts.progress_cb = onCheckout;
  options.checkout_opts.progress_payload = &t;
  git_repository* repo = nullptr;
  int rc = 0;
  std::optional<Error> limit;
  {
    AttachedLimits limits(t);
    rc = git_clone(&repo, url.c_str(), stage.path().c_str(), &options);
    // Read before the block ends, because the limits are gone by the time the error is built
    // below.
    if (rc < 0) limit = limits.limits().failure();
  }
  if (rc < 0) {
    if (t.progress != nullptr) t.progress->fail();
    return transferError(rc, t, limit);
  }
  // libgit2 keeps the paths it opened the repository at; it is opened again where it ends up.
  Repository(repo).reset();
  if (Status moved = stage.moveIntoPlace(); !moved) {
    if (t.progress != nullptr) t.progress->fail();
    return moved.error();
  }
  git_repository* placed = nullptr;
  // NO_SEARCH keeps libgit2 from walking up and opening a repository that merely encloses dir.
  rc = git_repository_open_ext(&placed, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc < 0) return gitError(rc);
  return Repository(placed);
}

enum class PullResult { UpToDate, Updated };

// Moves the current branch, or a detached or unborn HEAD, to target.
Status moveHead(git_repository* repo, const git_oid& target) {
  constexpr const char* kReflog = "pull: Fast-forward";
  git_reference* head = nullptr;
  int rc = git_repository_head(&head, repo);
  // Takes ownership before rc is examined, so every return below releases head; it stays null when
  // the lookup failed.
  Reference ownedHead(head);
  if (rc == GIT_EUNBORNBRANCH) {
    git_reference* symbolic = nullptr;
    // On an unborn branch HEAD names a reference that does not exist yet. If it points to
    // refs/heads/main, that branch is created at target and HEAD itself stays as it is. The 0
    // passed as force makes creation fail rather than overwrite a reference.
    if ((rc = git_reference_lookup(&symbolic, repo, "HEAD")) < 0) return gitError(rc);
    Reference ownedSymbolic(symbolic);
    git_reference* created = nullptr;
    rc = git_reference_create(&created, repo, git_reference_symbolic_target(symbolic), &target, 0,
                              kReflog);
    const Reference ownedCreated(created);
  } else if (rc < 0) {
    return gitError(rc);
  } else if (git_reference_is_branch(head)) {
    git_reference* moved = nullptr;
    rc = git_reference_set_target(&moved, head, &target, kReflog);
    const Reference ownedMoved(moved);
  } else {
    // A detached HEAD is moved by itself; no branch changes.
    rc = git_repository_set_head_detached(repo, &target);
  }
  return rc < 0 ? Status(gitError(rc)) : ok();
}

Result<PullResult> fastForward(git_repository* repo, const git_oid& target) {
  auto need = pullNeed(repo, target);
  if (!need) return need.error();
  if (*need == PullNeed::UpToDate) return PullResult::UpToDate;
  git_object* commit = nullptr;
  if (int rc = git_object_lookup(&commit, repo, &target, GIT_OBJECT_COMMIT); rc < 0) {
    return gitError(rc);
  }
  Object ownedCommit(commit);
  // The working tree first: a checkout that would overwrite local changes fails before anything
  // is written, and the branch has not moved yet.
  git_checkout_options checkout;
  git_checkout_options_init(&checkout, GIT_CHECKOUT_OPTIONS_VERSION);
  // SAFE compares files with the current HEAD to recognise local changes. If HEAD moved first,
  // untouched old files would differ from it and look like local edits.
  checkout.checkout_strategy = GIT_CHECKOUT_SAFE;
  if (int rc = git_checkout_tree(repo, commit, &checkout); rc < 0) return gitError(rc);
  if (Status moved = moveHead(repo, target); !moved) return moved.error();
  return PullResult::Updated;
}

// Fetches origin and fast-forwards to the commit its HEAD named during this connection.
Result<PullResult> pull(git_repository* repo, Transfer& t) {
  auto remote = lookUpOrigin(repo, t);
  if (!remote) return remote.error();
  git_fetch_options fetch = fetchOptions(t);
  git_oid target{};
  {
    AttachedLimits limits(t);
    auto head = connectToDefaultBranch(remote->get(), t, fetch, limits);
    if (!head) return head.error();
    target = *head;
    // The null refspec list means the ones configured for origin are used. This step brings in
    // objects only; no reference moves yet.
    if (int rc = git_remote_download(remote->get(), nullptr, &fetch); rc < 0) {
      return transferError(rc, t, limits.limits().failure());
    }
    git_remote_disconnect(remote->get());
  }
  // Works locally after the disconnect: it points the remote-tracking references at the downloaded
  // commits, and the 1 asks for FETCH_HEAD to be written too.
  if (int rc = git_remote_update_tips(remote->get(), &fetch.callbacks, 1,
                                      GIT_REMOTE_DOWNLOAD_TAGS_AUTO, nullptr);
      rc < 0) {
    return gitError(rc);
  }
  return fastForward(repo, target);
}

// Callers reach this only after the work succeeded, so an outcome passed to a failing run keeps
// its earlier contents.
void report(RepoOutcome* outcome, RepoOutcome::Kind kind, const git_commit* commit) {
  if (outcome == nullptr) return;
  outcome->kind = kind;
  outcome->commit = hashOf(*git_commit_id(commit));
}

}  // namespace

Status SetupRepo(const std::string& dir, bool useHTTP, const std::string& rosVersion,
                 const std::string& integrationType, const std::string& accessToken,
                 RepoOutcome* outcome) {
  if (Status s = initGit(); !s) return s;
  const TokenHidden hidden(accessToken);
  removeInterruptedClones(dir);
  // On this path useHTTP and rosVersion have no effect, since the address comes from the existing
  // clone's origin.
  if (holdsRepository(dir)) {
    print("Repository seems to exist. Trying to update\n");
    return UpdateRepo(dir, integrationType, accessToken, outcome);
  }
  const std::string url = models::GetGitRepoURL(integrationType, rosVersion, useHTTP);
  Transfer t = transferFor(integrationType, accessToken);
  t.showProgress = true;
  CloneProgress progress;
  t.progress = &progress;
  auto repo = cloneRepository(url, dir, t);
  if (!repo) return repo.error();
  // A phase the clone's callbacks left open must not hold the line the summary starts on.
  progress.suspend();
  auto commit = headCommit(repo->get());
  if (!commit) return commit.error();
  // The cast holds because a libgit2 commit is also a git_object. The pointer is borrowed from
  // commit, which must stay alive while it is used.
  const auto* cloned = reinterpret_cast<const git_commit*>(commit->get());
  report(outcome, RepoOutcome::Kind::Cloned, cloned);
  print(fmt::format("Repositary cloned to {}\n", dir));
  print(commitSummary(cloned));
  return ok();
}

Status UpdateRepo(const std::string& dir, const std::string& integrationType,
                  const std::string& accessToken, RepoOutcome* outcome) {
  if (Status s = initGit(); !s) return s;
  const TokenHidden hidden(accessToken);
  auto repo = openForUpdate(dir);
  if (!repo) return repo.error();
  git_repository* opened = repo->get();
  auto t = updateTransfer(integrationType, accessToken);
  if (!t) return t.error();
  auto pulled = pull(opened, *t);
  if (!pulled) return pulled.error();
  auto commit = headCommit(opened);
  if (*pulled == PullResult::UpToDate) {
    // With nothing new, an unreadable HEAD commit is no failure: outcome is left unfilled and the
    // call still succeeds. After an actual update the same condition is returned as an error.
    if (commit)
      report(outcome, RepoOutcome::Kind::Unchanged,
             reinterpret_cast<const git_commit*>(commit->get()));
    print("Repo is already up-to-date\n");
    return ok();
  }
  if (!commit) return commit.error();
  const auto* updated = reinterpret_cast<const git_commit*>(commit->get());
  report(outcome, RepoOutcome::Kind::Updated, updated);
  print(fmt::format("Repo updated at {}\n", dir));
  print(commitSummary(updated));
  return ok();
}

}  // namespace orvel::utils
