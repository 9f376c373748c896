#include <fmt/format.h>
#include <git2.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "models/repositories.hpp"
#include "utils/git.hpp"
#include "utils/git/clone_progress.hpp"
#include "utils/git/clone_stage.hpp"
#include "utils/git/commit_summary.hpp"
#include "utils/git/common.hpp"
#include "utils/git/credentials.hpp"
#include "utils/git/host_keys.hpp"
#include "utils/git/proxy.hpp"
#include "utils/git/transport_limits.hpp"

namespace orvel::utils {
namespace {

using namespace git;

constexpr const char* kMissingToken =
    "ACCESS_TOKEN is missing. Try exporting the environment variable before running setup. In "
    "case of issues, contact Orvel FMS support.";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

// libssh2 reads the socket of an SSH transfer itself; only libgit2's callbacks see its bytes.
TransferLimits::Counting countingFor(std::string_view url) {
  const bool streamed =
      startsWith(url, "http://") || startsWith(url, "https://") || startsWith(url, "git://");
  return streamed ? TransferLimits::Counting::Stream : TransferLimits::Counting::Callbacks;
}

// The address in use is known: refuse it before anything is sent if it would carry the
// credentials in clear, or go through a proxy that libgit2 would quote whole in its message; and
// count its bytes where they can be seen.
Status useAddress(Transfer& t, git_repository* repo, const char* url) {
  t.url = url != nullptr ? url : "";
  t.proxies = proxySettings(repo);
  Status allowed = checkCredentialTransport(t.url, t);
  if (allowed) allowed = checkTransferProxy(repo, t.url);
  if (!allowed) {
    t.refused = allowed.error();
    return allowed;
  }
  if (t.limits != nullptr) t.limits->countIn(countingFor(t.url));
  return ok();
}

int onServerMessage(const char* text, int length, void* payload) {
  auto& t = *static_cast<Transfer*>(payload);
  if (t.limits != nullptr && length > 0) t.limits->received(static_cast<uint64_t>(length));
  if (t.showProgress) {
    if (t.progress != nullptr) t.progress->suspend();
    print(std::string_view(text, static_cast<size_t>(length)));
  }
  return 0;
}

int onTransferProgress(const git_indexer_progress* stats, void* payload) {
  auto& t = *static_cast<Transfer*>(payload);
  if (t.limits != nullptr) {
    t.limits->packArriving();
    if (stats->received_bytes > t.receivedBytes) {
      t.limits->received(stats->received_bytes - t.receivedBytes);
    }
    // Resolving deltas after the last object arrived asks nothing of the peer; the transfer
    // waits for us, not for it.
    if (stats->total_objects > 0 && stats->received_objects >= stats->total_objects &&
        stats->indexed_deltas > t.indexedDeltas) {
      t.limits->working();
    }
  }
  t.receivedBytes = stats->received_bytes;
  t.indexedDeltas = stats->indexed_deltas;
  if (t.progress != nullptr) t.progress->transfer(*stats);
  return 0;
}

void onCheckout(const char* /*path*/, size_t completed, size_t total, void* payload) {
  auto& t = *static_cast<Transfer*>(payload);
  if (t.limits != nullptr) t.limits->disarm();
  if (t.progress != nullptr) t.progress->checkout(completed, total);
}

git_remote_callbacks remoteCallbacks(Transfer& t) {
  git_remote_callbacks callbacks;
  git_remote_init_callbacks(&callbacks, GIT_REMOTE_CALLBACKS_VERSION);
  callbacks.credentials = acquireCredentials;
  callbacks.certificate_check = checkCertificate;
  callbacks.sideband_progress = onServerMessage;
  callbacks.transfer_progress = onTransferProgress;
  callbacks.payload = &t;
  return callbacks;
}

void setConnection(Transfer& t, git_remote_callbacks& callbacks, git_proxy_options& proxy,
                   git_remote_redirect_t& redirects) {
  callbacks = remoteCallbacks(t);
  git_proxy_options_init(&proxy, GIT_PROXY_OPTIONS_VERSION);
  proxy.type = GIT_PROXY_AUTO;  // http.proxy of the user's configuration, else the environment
  // Redirects stay on the same host, so the token is never sent to another one.
  redirects = GIT_REMOTE_REDIRECT_NONE;
}

// The code host's refusals arrive as libgit2 texts; the callers need their meaning.
Error transferError(int code, const Transfer& t, const std::optional<Error>& limit) {
  if (limit) return *limit;
  if (t.refused) return *t.refused;
  if (t.credentialsRefused) return Error(kAuthenticationRequired);
  std::string message = net::withoutProxySettings(lastGitMessage(code), t.proxies);
  // Through a proxy, closing the tunnel after the refusal overwrites libgit2's own message.
  if (!t.untrustedHost.empty() && message.find("certificate") == std::string::npos) {
    return Error(redact(fmt::format("the SSL certificate of {} is invalid", t.untrustedHost)));
  }
  std::string lower = message;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("status code: 401") != std::string::npos ||
      lower.find("unexpected authentication failure") != std::string::npos ||
      lower.find("authentication that we do not support") != std::string::npos ||
      lower.find("remote authentication required but no callback set") != std::string::npos) {
    return Error(kAuthenticationRequired);
  }
  if (lower.find("status code: 403") != std::string::npos) return Error(kAuthorizationFailed);
  if (lower.find("status code: 404") != std::string::npos) return Error(kRepositoryNotFound);
  return Error(redact(message));
}

int createOrigin(git_remote** out, git_repository* repo, const char* name, const char* url,
                 void* payload) {
  auto& t = *static_cast<Transfer*>(payload);
  const int rc = ignoringLibraryLeaks([&] { return git_remote_create(out, repo, name, url); });
  if (rc < 0) return rc;
  // The remote holds the address after the user's insteadOf rules; libgit2 frees it on failure.
  if (Status allowed = useAddress(t, repo, git_remote_url(*out)); !allowed) {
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
  options.fetch_opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
  options.remote_cb = createOrigin;
  options.remote_cb_payload = &t;
  options.checkout_opts.progress_cb = onCheckout;
  options.checkout_opts.progress_payload = &t;
  git_repository* repo = nullptr;
  int rc = 0;
  std::optional<Error> limit;
  {
    TransferLimits limits;
    t.limits = &limits;
    rc = git_clone(&repo, url.c_str(), stage.path().c_str(), &options);
    t.limits = nullptr;
    if (rc < 0) limit = limits.failure();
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
  rc = git_repository_open_ext(&placed, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc < 0) return gitError(rc);
  return Repository(placed);
}

bool holdsRepository(const std::string& dir) {
  return git_repository_open_ext(nullptr, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0;
}

// What an interrupted clone, or a repository made by hand, leaves has nothing to update from:
// fetching into it would make a branch that follows no remote.
Status checkUpdatable(git_repository* repo, const std::string& dir) {
  git_reference_iterator* iterator = nullptr;
  if (int rc = git_reference_iterator_new(&iterator, repo); rc < 0) return gitError(rc);
  const Owned<git_reference_iterator, git_reference_iterator_free> references(iterator);
  git_reference* first = nullptr;
  const int next = git_reference_next(&first, references.get());
  const Reference ownedFirst(first);
  if (next == GIT_ITEROVER) {
    return Error(fmt::format(
        "cannot update {}: the repository there has no commits (remove it and run setup again to "
        "clone it afresh)",
        dir));
  }
  if (next < 0) return gitError(next);
  git_remote* origin = nullptr;
  const int found =
      ignoringLibraryLeaks([&] { return git_remote_lookup(&origin, repo, "origin"); });
  const Remote ownedOrigin(origin);
  if (found == GIT_ENOTFOUND) {
    return Error(
        fmt::format("cannot update {}: the repository there has no remote named \"origin\"", dir));
  }
  return found < 0 ? Status(gitError(found)) : ok();
}

enum class PullResult { UpToDate, Updated };

// Moves the current branch, or a detached or unborn HEAD, to target.
Status moveHead(git_repository* repo, const git_oid& target) {
  constexpr const char* kReflog = "pull: Fast-forward";
  git_reference* head = nullptr;
  int rc = git_repository_head(&head, repo);
  Reference ownedHead(head);
  if (rc == GIT_EUNBORNBRANCH) {
    git_reference* symbolic = nullptr;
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
    rc = git_repository_set_head_detached(repo, &target);
  }
  return rc < 0 ? Status(gitError(rc)) : ok();
}

Result<PullResult> fastForward(git_repository* repo, const git_oid& target) {
  git_annotated_commit* theirs = nullptr;
  if (int rc = git_annotated_commit_lookup(&theirs, repo, &target); rc < 0) return gitError(rc);
  AnnotatedCommit ownedTheirs(theirs);
  git_merge_analysis_t analysis{};
  git_merge_preference_t preference{};
  const git_annotated_commit* heads[] = {theirs};
  if (int rc = git_merge_analysis(&analysis, &preference, repo, heads, 1); rc < 0) {
    return gitError(rc);
  }
  if ((analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) != 0) return PullResult::UpToDate;
  if ((analysis & (GIT_MERGE_ANALYSIS_FASTFORWARD | GIT_MERGE_ANALYSIS_UNBORN)) == 0) {
    return Error("non-fast-forward update: the local branch and origin have diverged");
  }
  git_object* commit = nullptr;
  if (int rc = git_object_lookup(&commit, repo, &target, GIT_OBJECT_COMMIT); rc < 0) {
    return gitError(rc);
  }
  Object ownedCommit(commit);
  // The working tree first: a checkout that would overwrite local changes fails before anything
  // is written, and the branch has not moved yet.
  git_checkout_options checkout;
  git_checkout_options_init(&checkout, GIT_CHECKOUT_OPTIONS_VERSION);
  checkout.checkout_strategy = GIT_CHECKOUT_SAFE;
  if (int rc = git_checkout_tree(repo, commit, &checkout); rc < 0) return gitError(rc);
  if (Status moved = moveHead(repo, target); !moved) return moved.error();
  return PullResult::Updated;
}

// Fetches origin and fast-forwards to the commit its HEAD named during this connection.
Result<PullResult> pull(git_repository* repo, Transfer& t) {
  git_remote* found = nullptr;
  if (int rc = ignoringLibraryLeaks([&] { return git_remote_lookup(&found, repo, "origin"); });
      rc < 0) {
    return gitError(rc);
  }
  Remote remote(found);
  // The address as libgit2 uses it, after the user's insteadOf rules.
  if (Status allowed = useAddress(t, repo, git_remote_url(found)); !allowed) {
    return allowed.error();
  }

  git_fetch_options fetch;
  git_fetch_options_init(&fetch, GIT_FETCH_OPTIONS_VERSION);
  setConnection(t, fetch.callbacks, fetch.proxy_opts, fetch.follow_redirects);
  git_remote_connect_options connect;
  git_remote_connect_options_init(&connect, GIT_REMOTE_CONNECT_OPTIONS_VERSION);
  connect.callbacks = fetch.callbacks;
  connect.proxy_opts = fetch.proxy_opts;
  connect.follow_redirects = fetch.follow_redirects;

  git_oid target{};
  {
    TransferLimits limits;
    limits.countIn(countingFor(t.url));
    t.limits = &limits;
    struct Detach {
      Transfer& t;
      ~Detach() { t.limits = nullptr; }
    } detach{t};
    if (int rc = git_remote_connect_ext(found, GIT_DIRECTION_FETCH, &connect); rc < 0) {
      return transferError(rc, t, limits.failure());
    }
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (int rc = git_remote_ls(&heads, &count, found); rc < 0) return gitError(rc);
    const git_remote_head* remoteHead = nullptr;
    for (size_t i = 0; i < count; ++i) {
      if (std::string_view(heads[i]->name) == "HEAD") remoteHead = heads[i];
    }
    if (remoteHead == nullptr) return Error("the remote \"origin\" has no default branch");
    target = remoteHead->oid;

    if (int rc = git_remote_download(found, nullptr, &fetch); rc < 0) {
      return transferError(rc, t, limits.failure());
    }
    git_remote_disconnect(found);
  }
  if (int rc = git_remote_update_tips(found, &fetch.callbacks, 1, GIT_REMOTE_DOWNLOAD_TAGS_AUTO,
                                      nullptr);
      rc < 0) {
    return gitError(rc);
  }
  return fastForward(repo, target);
}

void report(RepoOutcome* outcome, RepoOutcome::Kind kind, const git_commit* commit) {
  if (outcome == nullptr) return;
  outcome->kind = kind;
  char hash[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hash, sizeof hash, git_commit_id(commit));
  outcome->commit = hash;
}

}  // namespace

Status SetupRepo(const std::string& dir, bool useHTTP, const std::string& rosVersion,
                 const std::string& integrationType, const std::string& accessToken,
                 RepoOutcome* outcome) {
  if (Status s = initGit(); !s) return s;
  const TokenHidden hidden(accessToken);
  removeInterruptedClones(dir);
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
  git_repository* opened = nullptr;
  if (int rc =
          git_repository_open_ext(&opened, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
      rc < 0) {
    return gitError(rc);
  }
  Repository repo(opened);
  if (git_repository_is_bare(opened)) {
    return Error(fmt::format("cannot update {}: a bare repository has no working tree", dir));
  }
  if (Status updatable = checkUpdatable(opened, dir); !updatable) return updatable;
  Transfer t = transferFor(integrationType, accessToken);
  if (t.sendBasic && t.password.empty()) return Error(kMissingToken);
  auto pulled = pull(opened, t);
  if (!pulled) return pulled.error();
  auto commit = headCommit(opened);
  if (*pulled == PullResult::UpToDate) {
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
