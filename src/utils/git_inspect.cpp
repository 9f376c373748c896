/*
 * Answers questions about a clone, the SSH agent and the known-hosts files through libgit2 and
 * libssh2. InspectRepository opens the clone, puts the expected address through the same rewriting
 * as origin's, and only for a clone with a working tree goes on to count changes and compare the
 * branch with its upstream. SshHostOf turns an address into the host and port that FindKnownHost
 * looks up in one file after another. Each library handle passes to an owner once its creation has
 * succeeded, so early returns free it, and the raw pointers used afterwards are borrowed.
 */
#include "utils/git_inspect.hpp"

#include <git2.h>
#include <libssh2.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "utils/git/common.hpp"
#include "utils/git/host_keys.hpp"

namespace orvel::utils {
namespace {

using git::ignoringLibraryLeaks;
using git::initGit;
using git::lastGitMessage;
using git::Owned;
using git::Reference;
using git::Remote;
using git::Repository;
using StatusList = Owned<git_status_list, git_status_list_free>;
using git::KnownHosts;
using git::SshSession;
using Agent = Owned<LIBSSH2_AGENT, libssh2_agent_free>;

// The address as fetching would use it, after the repository's and the user's insteadOf rules.
Result<std::string> rewrittenUrl(git_repository* repo, const std::string& url) {
  // An anonymous remote has no name and is not written to the configuration, yet libgit2 applies
  // the insteadOf rules when it creates one.
  git_remote* anonymous = nullptr;
  if (int rc = ignoringLibraryLeaks(
          [&] { return git_remote_create_anonymous(&anonymous, repo, url.c_str()); });
      rc < 0) {
    return Error(lastGitMessage(rc));
  }
  Remote owned(anonymous);
  // The text belongs to the remote, so it is copied into the result before the owner frees it.
  const char* rewritten = git_remote_url(anonymous);
  return std::string(rewritten != nullptr ? rewritten : "");
}

// Counts status entries, one per path: a file changed in both the index and the working tree
// counts once. Rename detection is not asked for, so a staged rename counts as two, the deleted
// path and the added one.
Result<std::size_t> countChangedFiles(git_repository* repo) {
  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Files the agent's own run leaves beside its sources (configuration, logs) are untracked and
  // never stand in the way of an update; only changes to what the clone brought count.
  options.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  git_status_list* list = nullptr;
  if (int rc = git_status_list_new(&list, repo, &options); rc < 0) {
    return Error(lastGitMessage(rc));
  }
  StatusList owned(list);
  return git_status_list_entrycount(list);
}

// Fills branch, upstream, ahead and behind; a detached or unborn HEAD, or a branch without an
// upstream, leaves them empty.
Status readTracking(git_repository* repo, RepositoryReport& report) {
  git_reference* head = nullptr;
  int rc = git_repository_head(&head, repo);
  if (rc == GIT_EUNBORNBRANCH || rc == GIT_ENOTFOUND) return ok();
  if (rc < 0) return Error(lastGitMessage(rc));
  Reference ownedHead(head);
  // With a detached HEAD the reference is HEAD itself, not a branch, and there is nothing to
  // track.
  if (!git_reference_is_branch(head)) return ok();
  // Recorded before the upstream is looked up, so a branch without one is still reported by name.
  report.branch = git_reference_shorthand(head);
  git_reference* upstream = nullptr;
  rc = ignoringLibraryLeaks([&] { return git_branch_upstream(&upstream, head); });
  // Also the result when an upstream is configured but its remote-tracking reference does not
  // exist locally.
  if (rc == GIT_ENOTFOUND) return ok();
  if (rc < 0) return Error(lastGitMessage(rc));
  Reference ownedUpstream(upstream);
  report.upstream = git_reference_shorthand(upstream);
  git_reference* resolved = nullptr;
  // A symbolic reference has no target id of its own, so it is followed to a direct one first. The
  // name reported above stays that of the unresolved upstream.
  if ((rc = git_reference_resolve(&resolved, upstream)) < 0) return Error(lastGitMessage(rc));
  Reference ownedResolved(resolved);
  const git_oid* local = git_reference_target(head);
  const git_oid* remote = git_reference_target(resolved);
  if (local == nullptr || remote == nullptr) return ok();
  std::size_t ahead = 0, behind = 0;
  // Counts from the merge base: 3 local commits and 2 upstream ones since then give ahead 3,
  // behind 2. Both ids point into references that must stay owned until this call returns.
  if ((rc = git_graph_ahead_behind(&ahead, &behind, repo, local, remote)) < 0) {
    return Error(lastGitMessage(rc));
  }
  report.ahead = ahead;
  report.behind = behind;
  return ok();
}

// Loads a single file into a fresh store, so a hit can be put down to that file. The session is
// declared first because the store is built on it and must be freed before it.
bool listsHost(const std::string& file, const std::string& name) {
  SshSession session(libssh2_session_init());
  if (!session) return false;
  KnownHosts hosts(libssh2_knownhost_init(session.get()));
  if (!hosts) return false;
  git::readKnownHosts({file}, hosts.get(), nullptr);
  // No key type and a key that no server has: an entry for the name then reports a mismatch,
  // and no entry reports nothing found.
  static constexpr char kNoKey[] = "no key";
  // Port -1 makes libssh2 take the name as it stands, since the caller has already worked the port
  // into it. The length leaves out the terminating zero: 7 - 1 = 6 bytes.
  const int check = libssh2_knownhost_checkp(
      hosts.get(), name.c_str(), -1, kNoKey, sizeof kNoKey - 1,
      LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW, nullptr);
  return check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH || check == LIBSSH2_KNOWNHOST_CHECK_MATCH;
}

}  // namespace

Result<RepositoryReport> InspectRepository(const std::string& dir, const std::string& expectedUrl) {
  if (Status s = initGit(); !s) return s.error();
  git_repository* opened = nullptr;
  if (int rc =
          git_repository_open_ext(&opened, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
      rc < 0) {
    return Error(lastGitMessage(rc));
  }
  Repository repo(opened);
  RepositoryReport report;
  report.bare = git_repository_is_bare(opened) == 1;
  auto expected = rewrittenUrl(opened, expectedUrl);
  if (!expected) return expected.error();
  report.expectedUrl = *expected;
  git_remote* origin = nullptr;
  // A clone without "origin" is a valid answer and leaves originUrl empty; other lookup errors end
  // the inspection.
  if (int rc = ignoringLibraryLeaks([&] { return git_remote_lookup(&origin, opened, "origin"); });
      rc == 0) {
    Remote owned(origin);
    const char* url = git_remote_url(origin);
    report.originUrl = url != nullptr ? url : "";
  } else if (rc != GIT_ENOTFOUND) {
    return Error(lastGitMessage(rc));
  }
  // A bare repository has no working tree, and asking for its status would fail. Its change count
  // and tracking fields keep their defaults.
  if (report.bare) return report;
  auto changed = countChangedFiles(opened);
  if (!changed) return changed.error();
  report.changedFiles = *changed;
  if (Status s = readTracking(opened, report); !s) return s.error();
  return report;
}

Result<std::size_t> CountSshAgentKeys() {
  const char* socket = std::getenv("SSH_AUTH_SOCK");
  if (socket == nullptr || *socket == '\0') return Error("SSH_AUTH_SOCK is not set");
  if (Status s = initGit(); !s) return s.error();
  SshSession session(libssh2_session_init());
  if (!session) return Error("cannot start an SSH session");
  Agent agent(libssh2_agent_init(session.get()));
  if (!agent) return Error("cannot start an SSH agent client");
  // libssh2 finds the socket through the environment itself; the value read above serves the check
  // and the message.
  if (libssh2_agent_connect(agent.get()) != 0) {
    return Error(std::string("cannot reach the SSH agent at ") + socket);
  }
  std::size_t keys = 0;
  if (libssh2_agent_list_identities(agent.get()) != 0) {
    libssh2_agent_disconnect(agent.get());
    return Error("the SSH agent did not list its keys");
  }
  libssh2_agent_publickey* previous = nullptr;
  libssh2_agent_publickey* identity = nullptr;
  // A null previous asks for the first key, and each later call gives the one after it until the
  // result is nonzero. With two keys the calls return 0, 0, 1 and the count is 2. The agent owns
  // the identities.
  while (libssh2_agent_get_identity(agent.get(), &identity, previous) == 0) {
    ++keys;
    previous = identity;
  }
  libssh2_agent_disconnect(agent.get());
  return keys;
}

std::optional<SshHost> SshHostOf(const std::string& url) {
  std::string_view rest(url);
  SshHost result;
  const size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    const std::string_view name = rest.substr(0, scheme);
    if (name != "ssh" && name != "git+ssh" && name != "ssh+git") return std::nullopt;
    rest.remove_prefix(scheme + 3);
    // The path goes first, so that an "@" or ":" inside it is not taken for the end of the user
    // name or the start of a port.
    rest = rest.substr(0, rest.find('/'));
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view port;
    // Brackets enclose an IPv6 address, whose own colons would otherwise look like the start of a
    // port. They are not part of the host returned.
    if (!rest.empty() && rest.front() == '[') {
      const size_t close = rest.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      result.host = std::string(rest.substr(1, close - 1));
      if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
    } else {
      const size_t colon = rest.find(':');
      result.host = std::string(rest.substr(0, colon));
      if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    }
    if (!port.empty()) {
      const std::string text(port);
      char* end = nullptr;
      const long value = std::strtol(text.c_str(), &end, 10);
      // Refuses trailing text such as "22x", as well as 0 and anything above 65535; a number too
      // large for long comes back as LONG_MAX and fails the same test.
      if (*end != '\0' || value <= 0 || value > 65535) return std::nullopt;
      result.port = static_cast<int>(value);
    }
  } else {
    // The scp-like form: [user@]host:path, where a "/" before the ":" would make it a local path.
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos || rest.substr(0, colon).find('/') != std::string::npos) {
      return std::nullopt;
    }
    // This form has no place for a port: user@host:2222/x gives "host" with port 22, and 2222
    // belongs to the path.
    rest = rest.substr(0, colon);
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    result.host = std::string(rest);
  }
  if (result.host.empty()) return std::nullopt;
  return result;
}

// The files are checked separately, so listing keeps the order of consulted.
KnownHostsReport FindKnownHost(const SshHost& host) {
  KnownHostsReport report;
  // Should the Git library fail to start, libssh2 still sets itself up below.
  (void)initGit();
  report.consulted = git::knownHostsFiles();
  const std::string name = git::knownHostName(host.host, host.port);
  for (const auto& file : report.consulted) {
    if (listsHost(file, name)) report.listing.push_back(file);
  }
  return report;
}

}  // namespace orvel::utils
