#pragma once
// Trust in the peer: SSH host keys are checked against the user's known-hosts files and never
// accepted on change; TLS certificates are libgit2's to verify.

#include <git2.h>

namespace orvel::utils::git {

// libgit2's certificate callback; payload is the Transfer.
int checkCertificate(git_cert* cert, int valid, const char* host, void* payload);

}  // namespace orvel::utils::git
