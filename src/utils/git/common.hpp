#pragma once
// What every part of repository provisioning shares: owning handles for libgit2 objects, the
// state of one clone or pull while libgit2 calls back, and output that never shows a secret.

#include <git2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/owned.hpp"
#include "net/proxy.hpp"

namespace orvel::utils::git {

class CloneProgress;
class TransferLimits;

using base::Owned;

using Repository = Owned<git_repository, git_repository_free>;
using Remote = Owned<git_remote, git_remote_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Object = Owned<git_object, git_object_free>;
using AnnotatedCommit = Owned<git_annotated_commit, git_annotated_commit_free>;

inline constexpr const char* kAuthenticationRequired = "authentication required";
inline constexpr const char* kAuthorizationFailed = "authorization failed";
inline constexpr const char* kRepositoryNotFound = "repository not found";

// What one clone or pull knows while libgit2 calls back.
struct Transfer {
  bool sendBasic = false;  // the public agent repositories get no credentials
  std::string password;
  int basicRequests = 0;
  int agentRequests = 0;
  bool credentialsRefused = false;
  std::string url;               // the address in use, after the user's url.<base>.insteadOf rules
  std::string untrustedHost;     // a TLS certificate libgit2 did not trust
  std::optional<Error> refused;  // set when the address may not carry the credentials
  // Every proxy value of the Git configuration and the environment, which libgit2 may quote.
  std::vector<net::ProxySetting> proxies;
  bool showProgress = false;  // the clone copies the code host's messages to standard output
  CloneProgress* progress = nullptr;  // the clone's progress line, when it draws one
  TransferLimits* limits = nullptr;   // while the network part runs
  uint64_t receivedBytes = 0;         // of the pack, as last reported
  unsigned indexedDeltas = 0;
};

// While one lives, the leak checker of a sanitizer build ignores what this thread allocates.
// libgit2 1.5 leaks pcre2 match data for every configuration entry that a pattern fails to match,
// and looking up or creating a remote matches every entry against the insteadOf pattern: a hundred
// leaks in a run. Suppressed at exit instead, each was matched against the suppressions, which
// symbolised the sanitizer runtime's own frames, a tenth of a second in each run of the tests.
class LibraryLeaksIgnored {
 public:
  LibraryLeaksIgnored();
  ~LibraryLeaksIgnored();
  LibraryLeaksIgnored(const LibraryLeaksIgnored&) = delete;
  LibraryLeaksIgnored& operator=(const LibraryLeaksIgnored&) = delete;
};

// The result of call(), made while the leak checker ignores what this thread allocates.
template <class Call>
auto ignoringLibraryLeaks(Call&& call) {
  const LibraryLeaksIgnored ignored;
  return call();
}

// Credentials for the integration type: none for the public agent repositories.
Transfer transferFor(const std::string& integrationType, const std::string& accessToken);

// While one lives, redact() hides its token as well: the token of the clone or update under way,
// which reaches this module as a value, never through the environment.
class TokenHidden {
 public:
  explicit TokenHidden(std::string token);
  ~TokenHidden();
  TokenHidden(const TokenHidden&) = delete;
  TokenHidden& operator=(const TokenHidden&) = delete;

 private:
  std::string previous_;
};

std::string env(const char* name);

// The token must not reach the console in any form, and neither may a password that an address
// carries in its user part, nor a proxy address of the environment.
std::string redact(std::string text);

// Writes text to standard output, redacted, and flushes it.
void print(std::string_view text);

std::string lastGitMessage(int code);
Error gitError(int code);

// Initialises libgit2 once for the process, with the socket stream that bounds every transfer.
Status initGit();

}  // namespace orvel::utils::git
