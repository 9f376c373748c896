#pragma once
// Read-only looks at what repository provisioning relies on: a clone's state as its own refs
// know it, the SSH agent, and the known-hosts entries of a code host. Nothing here changes a
// repository or touches the network.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace orvel::utils {

struct RepositoryReport {
  bool bare = false;
  std::string originUrl;         // after the user's url.<base>.insteadOf rules; "" without "origin"
  std::string expectedUrl;       // the address asked about, after the same rules
  std::size_t changedFiles = 0;  // tracked files changed in the index or the working tree
  std::string branch;            // "" when HEAD is detached or unborn
  std::string upstream;          // the branch's upstream ("origin/main"); "" when it has none
  std::size_t ahead = 0;         // commits on the branch that its upstream lacks
  std::size_t behind = 0;        // commits on the upstream that the branch lacks
};

// The repository that lies exactly at dir (no search in parent directories). Fails when there is
// none, with the Git library's reason.
Result<RepositoryReport> InspectRepository(const std::string& dir, const std::string& expectedUrl);

// The number of keys the SSH agent named by SSH_AUTH_SOCK holds; fails when it cannot be asked.
Result<std::size_t> CountSshAgentKeys();

struct SshHost {
  std::string host;
  int port = 22;
};

// The host an SSH repository address connects to: user@host:path or ssh://[user@]host[:port]/path.
std::optional<SshHost> SshHostOf(const std::string& url);

struct KnownHostsReport {
  std::vector<std::string> consulted;  // SSH_KNOWN_HOSTS's files, else the user's and the system's
  std::vector<std::string> listing;    // those of them with an entry for the host
};

// Which known-hosts files hold an entry for host (hashed entries included); whether the key in it
// is the server's is the clone's to verify.
KnownHostsReport FindKnownHost(const SshHost& host);

}  // namespace orvel::utils
