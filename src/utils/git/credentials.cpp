#include "utils/git/credentials.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/text.hpp"
#include "base/user.hpp"
#include "net/address.hpp"

namespace orvel::utils::git {
namespace {

constexpr const char* kBasicUser = "orvel-cli";

bool isHttpAddress(std::string_view url) {
  return base::startsWithFoldAscii(url, "http://") || base::startsWithFoldAscii(url, "https://");
}

// The parts of a plain-http address that decide where its credentials go.
struct PlainHttp {
  std::string host;  // "" when the address does not parse
  bool hasPassword = false;
};

std::optional<PlainHttp> plainHttp(std::string_view url) {
  if (!base::startsWithFoldAscii(url, "http://")) return std::nullopt;
  PlainHttp parsed;
  auto parts = net::splitAddress(url);
  // An address that does not parse is read differently by different parsers: it counts as
  // remote, and as holding a password when it may hold one.
  if (!parts) {
    parsed.hasPassword = url.find('@') != std::string_view::npos;
    return parsed;
  }
  parsed.host = parts->ipLiteral && parts->host.find(':') != std::string::npos
                    ? "[" + parts->host + "]"
                    : parts->host;
  parsed.hasPassword = parts->hasPassword;
  return parsed;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "localhost") return true;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    in6_addr v6{};
    const std::string inner = name.substr(1, name.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  // Only the dotted form with four parts counts: that is the one every reader agrees on.
  return inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

Status checkCredentialTransport(std::string_view url, const Transfer& t) {
  const std::optional<PlainHttp> parsed = plainHttp(url);
  if (!parsed || !(t.sendBasic || parsed->hasPassword)) return ok();
  if (!parsed->host.empty() && isLoopbackHost(parsed->host)) return ok();
  const std::string where = parsed->host.empty() ? std::string("this address") : parsed->host;
  return Error(redact("the access token is not sent over plain http (" + where +
                      "): use an https:// address"));
}

int acquireCredentials(git_credential** out, const char* url, const char* userFromUrl,
                       unsigned int allowed, void* payload) {
  auto& t = *static_cast<Transfer*>(payload);
  if ((allowed & GIT_CREDENTIAL_SSH_KEY) != 0) {
    // libgit2 asks again for as long as the server refuses; the agent holds all the keys we have.
    if (++t.agentRequests > 1) return GIT_EAUTH;
    std::string user = userFromUrl != nullptr ? userFromUrl : "";
    if (user.empty()) {
      auto me = base::currentUser();
      if (me) user = me->name;
    }
    return git_credential_ssh_key_from_agent(out, user.c_str());
  }
  if ((allowed & GIT_CREDENTIAL_USERNAME) != 0) {
    auto me = base::currentUser();
    return git_credential_username_new(out, me ? me->name.c_str() : "git");
  }
  if ((allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) != 0) {
    // The token is a password for the code host's HTTPS side only; an SSH server that will not
    // take a key from the agent gets no password either.
    if (!isHttpAddress(url != nullptr ? url : "")) {
      git_error_set_str(GIT_ERROR_SSH,
                        "SSH authentication failed: the server accepts no key from the SSH agent");
      return GIT_EAUTH;
    }
    // The address was checked before the transfer began; this keeps a later one (a redirect)
    // from getting the token in clear either.
    if (Status allowedHere = checkCredentialTransport(url != nullptr ? url : "", t); !allowedHere) {
      t.refused = allowedHere.error();
      git_error_set_str(GIT_ERROR_HTTP, allowedHere.error().message().c_str());
      return GIT_EAUTH;
    }
    // A second request means the server refused the first answer; libgit2 would replay the same
    // credentials until it gives up with a message that hides the cause.
    if (!t.sendBasic || ++t.basicRequests > 1) {
      t.credentialsRefused = true;
      git_error_set_str(GIT_ERROR_HTTP, kAuthenticationRequired);
      return GIT_EAUTH;
    }
    return git_credential_userpass_plaintext_new(out, kBasicUser, t.password.c_str());
  }
  return GIT_PASSTHROUGH;
}

}  // namespace orvel::utils::git
