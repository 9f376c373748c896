#pragma once
// Which credentials a transfer offers, and where it may offer them: the access token goes to the
// code host's HTTPS side only (or plain http to a loopback host), SSH authenticates through the
// user's agent.

#include <git2.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "utils/git/common.hpp"

namespace orvel::utils::git {

// libgit2's credential callback; payload is the Transfer.
int acquireCredentials(git_credential** out, const char* url, const char* userFromUrl,
                       unsigned int allowed, void* payload);

// True when the address names a loopback host as written: localhost, 127.0.0.0/8 or ::1. A name
// that merely resolves to one does not count.
bool isLoopbackHost(std::string_view host);

// Refuses an address (after the user's insteadOf rules) that would carry credentials in clear:
// plain http to any host but a loopback one, when the transfer sends the token or the address
// holds a password. Other transports (https, ssh, file, a path) pass.
Status checkCredentialTransport(std::string_view url, const Transfer& t);

}  // namespace orvel::utils::git
