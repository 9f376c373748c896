/*
 * Binds an address, its checks, libgit2's callbacks and the transfer limits to one Transfer, and
 * reads the outcome back from it. useAddress records the address and any refusal there,
 * setConnection points the callbacks at it, and transferError turns what they left into the
 * message to report. An update goes through openForUpdate, updateTransfer, lookUpOrigin,
 * fetchOptions and connectToDefaultBranch, with pullNeed once the target commit is in the
 * repository. The Transfer must stay in place as long as callbacks or options made from it are in
 * use, since they hold its plain address.
 */
#include "utils/git/origin.hpp"

#include <fmt/format.h>

#include <cctype>
#include <string_view>

#include "base/text.hpp"
#include "net/proxy.hpp"
#include "utils/git/clone_progress.hpp"
#include "utils/git/credentials.hpp"
#include "utils/git/host_keys.hpp"
#include "utils/git/proxy.hpp"

namespace orvel::utils::git {
namespace {

constexpr const char* kMissingToken =
    "ACCESS_TOKEN is missing. Try exporting the environment variable before running setup. In "
    "case of issues, contact Orvel FMS support.";

// libssh2 reads the socket of an SSH transfer itself; only libgit2's callbacks see its bytes.
TransferLimits::Counting countingFor(std::string_view url) {
  const bool streamed = base::startsWithFoldAscii(url, "http://") ||
                        base::startsWithFoldAscii(url, "https://") ||
                        base::startsWithFoldAscii(url, "git://");
  return streamed ? TransferLimits::Counting::Stream : TransferLimits::Counting::Callbacks;
}

int onServerMessage(const char* text, int length, void* payload) {
  // text need not end in a NUL, so it is printed as a view of exactly length bytes, and the
  // progress display is suspended first to keep the two apart. Returning 0 lets the transfer go
  // on.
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
    // From here on the limit on bytes before the pack no longer applies; only the stall window can
    // still end the transfer.
    t.limits->packArriving();
    // libgit2 reports a running total, while the limits want what is new: 5000 after 3000 counts
    // 2000. The comparison also keeps the unsigned subtraction from wrapping when a total is lower
    // than the last one.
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

git_remote_callbacks remoteCallbacks(Transfer& t) {
  git_remote_callbacks callbacks;
  // The initialiser sets the version and clears the callbacks that are not assigned below. One
  // payload serves all four, and each casts it back to Transfer.
  git_remote_init_callbacks(&callbacks, GIT_REMOTE_CALLBACKS_VERSION);
  callbacks.credentials = acquireCredentials;
  callbacks.certificate_check = checkCertificate;
  callbacks.sideband_progress = onServerMessage;
  callbacks.transfer_progress = onTransferProgress;
  callbacks.payload = &t;
  return callbacks;
}

// What an interrupted clone, or a repository made by hand, leaves has nothing to update from:
// fetching into it would make a branch that follows no remote.
Status checkUpdatable(git_repository* repo, const std::string& dir) {
  // One reference is enough to tell a repository with history from an empty one, so the iterator
  // is advanced only once.
  git_reference_iterator* iterator = nullptr;
  if (int rc = git_reference_iterator_new(&iterator, repo); rc < 0) return gitError(rc);
  const Owned<git_reference_iterator, git_reference_iterator_free> references(iterator);
  git_reference* first = nullptr;
  const int next = git_reference_next(&first, references.get());
  const Reference ownedFirst(first);
  // GIT_ITEROVER is itself negative, so it has to be tested before the general failure below; the
  // same holds for GIT_ENOTFOUND further down.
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

}  // namespace

Status useAddress(Transfer& t, git_repository* repo, const char* url) {
  t.url = url != nullptr ? url : "";
  // Read before the checks, so that transferError can strip proxy values from a message even when
  // the address is refused.
  t.proxies = proxySettings(repo);
  Status allowed = checkCredentialTransport(t.url, t);
  if (allowed) allowed = checkTransferProxy(repo, t.url);
  if (!allowed) {
    // Kept in t as well as returned, because transferError puts it ahead of libgit2's own text.
    t.refused = allowed.error();
    return allowed;
  }
  // Limits may not be attached yet: predictUpdate looks up origin first. connectToDefaultBranch
  // therefore sets the counting again.
  if (t.limits != nullptr) t.limits->countIn(countingFor(t.url));
  return ok();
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
  // The causes recorded on our side come first. When the watchdog shuts a socket down, libgit2
  // sees only a failed read or write, and its text would hide the real reason.
  if (limit) return *limit;
  if (t.refused) return *t.refused;
  if (t.credentialsRefused) return Error(kAuthenticationRequired);
  std::string message = net::withoutProxySettings(lastGitMessage(code), t.proxies);
  // Through a proxy, closing the tunnel after the refusal overwrites libgit2's own message.
  if (!t.untrustedHost.empty() && message.find("certificate") == std::string::npos) {
    return Error(redact(fmt::format("the SSL certificate of {} is invalid", t.untrustedHost)));
  }
  std::string lower = message;
  // Only the copy used for matching is lowered; the reported message keeps its case. The cast
  // matters because tolower is undefined for negative char values. A text with "status code: 403",
  // for example, becomes kAuthorizationFailed.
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

// limits_ is fully built before this body runs, so t never points at a half-made object.
AttachedLimits::AttachedLimits(Transfer& t) : transfer_(t) { transfer_.limits = &limits_; }

// Runs before limits_ is destroyed, so callbacks that still use t find null rather than a dead
// object.
AttachedLimits::~AttachedLimits() { transfer_.limits = nullptr; }

bool holdsRepository(const std::string& dir) {
  // With a null out-pointer libgit2 only tests whether the repository opens. Any failure, a
  // missing directory included, reads as no repository.
  return git_repository_open_ext(nullptr, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0;
}

Result<Repository> openForUpdate(const std::string& dir) {
  git_repository* opened = nullptr;
  if (int rc =
          git_repository_open_ext(&opened, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
      rc < 0) {
    return gitError(rc);
  }
  // Owned from here on, so each refusal below also closes the repository.
  Repository repo(opened);
  if (git_repository_is_bare(opened)) {
    return Error(fmt::format("cannot update {}: a bare repository has no working tree", dir));
  }
  if (Status updatable = checkUpdatable(opened, dir); !updatable) return updatable.error();
  return repo;
}

Result<Transfer> updateTransfer(const std::string& integrationType,
                                const std::string& accessToken) {
  Transfer t = transferFor(integrationType, accessToken);
  // Applies only to transfers that send Basic credentials; the others go on without a token.
  if (t.sendBasic && t.password.empty()) return Error(kMissingToken);
  return t;
}

Result<Remote> lookUpOrigin(git_repository* repo, Transfer& t) {
  git_remote* found = nullptr;
  if (int rc = ignoringLibraryLeaks([&] { return git_remote_lookup(&found, repo, "origin"); });
      rc < 0) {
    return gitError(rc);
  }
  // Owned before the address is checked, so a refusal frees it. The remote refers to repo, which
  // must outlive it.
  Remote remote(found);
  // The address as libgit2 uses it, after the user's insteadOf rules.
  if (Status allowed = useAddress(t, repo, git_remote_url(found)); !allowed) {
    return allowed.error();
  }
  return remote;
}

git_fetch_options fetchOptions(Transfer& t) {
  git_fetch_options fetch;
  git_fetch_options_init(&fetch, GIT_FETCH_OPTIONS_VERSION);
  setConnection(t, fetch.callbacks, fetch.proxy_opts, fetch.follow_redirects);
  return fetch;
}

Result<git_oid> connectToDefaultBranch(git_remote* remote, Transfer& t,
                                       const git_fetch_options& fetch, AttachedLimits& limits) {
  // t.url has to be set by useAddress by now, since it decides how bytes are counted.
  limits.limits().countIn(countingFor(t.url));
  git_remote_connect_options connect;
  git_remote_connect_options_init(&connect, GIT_REMOTE_CONNECT_OPTIONS_VERSION);
  connect.callbacks = fetch.callbacks;
  connect.proxy_opts = fetch.proxy_opts;
  connect.follow_redirects = fetch.follow_redirects;
  if (int rc = git_remote_connect_ext(remote, GIT_DIRECTION_FETCH, &connect); rc < 0) {
    // The limit's failure is read only after the connection failed, when the watchdog or the
    // stream may have set it.
    return transferError(rc, t, limits.limits().failure());
  }
  const git_remote_head** heads = nullptr;
  size_t count = 0;
  // The list belongs to the remote and must not be freed here. The id is returned by value, so it
  // stays valid after a disconnect. An empty remote lists no HEAD and ends in the error below.
  if (int rc = git_remote_ls(&heads, &count, remote); rc < 0) return gitError(rc);
  for (size_t i = 0; i < count; ++i) {
    if (std::string_view(heads[i]->name) == "HEAD") return heads[i]->oid;
  }
  return Error("the remote \"origin\" has no default branch");
}

Result<PullNeed> pullNeed(git_repository* repo, const git_oid& target) {
  git_annotated_commit* theirs = nullptr;
  // Fails when target is not in the repository, so predictUpdate asks the object database first.
  if (int rc = git_annotated_commit_lookup(&theirs, repo, &target); rc < 0) return gitError(rc);
  const AnnotatedCommit ownedTheirs(theirs);
  git_merge_analysis_t analysis{};
  git_merge_preference_t preference{};
  const git_annotated_commit* heads[] = {theirs};
  if (int rc = git_merge_analysis(&analysis, &preference, repo, heads, 1); rc < 0) {
    return gitError(rc);
  }
  if ((analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) != 0) return PullNeed::UpToDate;
  // The analysis is a set of bits, and a fast-forward can carry the NORMAL bit too, so bits are
  // tested rather than equality. NORMAL alone means both sides have commits of their own.
  // preference is filled in but not consulted, so the user's merge.ff setting does not change the
  // answer.
  if ((analysis & (GIT_MERGE_ANALYSIS_FASTFORWARD | GIT_MERGE_ANALYSIS_UNBORN)) == 0) {
    return Error("non-fast-forward update: the local branch and origin have diverged");
  }
  return PullNeed::FastForward;
}

std::string hashOf(const git_oid& id) {
  // 40 hex digits and the closing NUL, which git_oid_tostr writes only within the size it is
  // given.
  char hash[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hash, sizeof hash, &id);
  return hash;
}

}  // namespace orvel::utils::git
