#pragma once
// Trust in the peer: SSH host keys are checked against the user's known-hosts files and never
// accepted on change; TLS certificates are libgit2's to verify.

#include <git2.h>
#include <libssh2.h>

#include <string>
#include <string_view>
#include <vector>

#include "utils/git/common.hpp"

namespace orvel::utils::git {

using SshSession = Owned<LIBSSH2_SESSION, libssh2_session_free>;
using KnownHosts = Owned<LIBSSH2_KNOWNHOSTS, libssh2_knownhost_free>;

// libgit2's certificate callback; payload is the Transfer.
int checkCertificate(git_cert* cert, int valid, const char* host, void* payload);

// SSH_KNOWN_HOSTS's files (colon-separated), else the user's and the system's.
std::vector<std::string> knownHostsFiles();

// Adds the files' entries to trusted, and their @revoked entries to revoked (left out when it is
// null). Certificate authorities are not supported and vouch for nothing.
void readKnownHosts(const std::vector<std::string>& files, LIBSSH2_KNOWNHOSTS* trusted,
                    LIBSSH2_KNOWNHOSTS* revoked);

// OpenSSH writes hosts on another port than 22 as [host]:port and matches only that form.
std::string knownHostName(std::string_view host, int port);

}  // namespace orvel::utils::git
