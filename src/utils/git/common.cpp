#include "utils/git/common.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"
#include "net/address.hpp"
#include "utils/git.hpp"
#include "utils/git/transport_limits.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// libgit2 1.5 leaks inside itself: pcre2 match data after a configuration pattern fails to match,
// and the SSH transport's known-hosts list after a successful handshake. What this module takes
// from libgit2 and libssh2 it holds in owning handles.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgit2.so\nleak:libssh2.so\nleak:libpcre2-8.so\n";
}
#endif

namespace orvel::utils {
namespace {

constexpr const char* kPublicType = "ROS";

}  // namespace

bool NeedsAccessToken(const std::string& integrationType) { return integrationType != kPublicType; }

}  // namespace orvel::utils

namespace orvel::utils::git {
namespace {

constexpr const char* kRedacted = "***";

// The token that redact() hides; set by TokenHidden.
std::string& hiddenToken() {
  static std::string token;
  return token;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
LibraryLeaksIgnored::LibraryLeaksIgnored() { __lsan_disable(); }
LibraryLeaksIgnored::~LibraryLeaksIgnored() { __lsan_enable(); }
#else
LibraryLeaksIgnored::LibraryLeaksIgnored() = default;
LibraryLeaksIgnored::~LibraryLeaksIgnored() = default;
#endif

Transfer transferFor(const std::string& integrationType, const std::string& accessToken) {
  Transfer t;
  t.sendBasic = NeedsAccessToken(integrationType);
  t.password = accessToken;
  return t;
}

TokenHidden::TokenHidden(std::string token) : previous_(std::move(hiddenToken())) {
  hiddenToken() = std::move(token);
}

TokenHidden::~TokenHidden() { hiddenToken() = std::move(previous_); }

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string redact(std::string text) {
  text = net::withoutProxySettings(std::move(text), net::proxyVariables());
  text = net::withoutCredentialsIn(std::move(text));
  return base::redactSecret(std::move(text), hiddenToken(), kRedacted);
}

void print(std::string_view text) {
  // Git's progress redraws its line with a bare carriage return; keep that one, as git does, and
  // make every piece between them safe.
  const std::string redacted = redact(std::string(text));
  std::string safe;
  std::size_t start = 0;
  for (std::size_t cr = redacted.find('\r'); cr != std::string::npos;
       cr = redacted.find('\r', start)) {
    safe += base::escapeForTerminal(std::string_view(redacted).substr(start, cr - start));
    safe += '\r';
    start = cr + 1;
  }
  safe += base::escapeForTerminal(std::string_view(redacted).substr(start));
  std::fwrite(safe.data(), 1, safe.size(), stdout);
  std::fflush(stdout);
}

std::string lastGitMessage(int code) {
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr && *e->message != '\0') return e->message;
  return fmt::format("git error {}", code);
}

Error gitError(int code) { return Error(redact(lastGitMessage(code))); }

Status initGit() {
  // libgit2 counts its initialisations; one for the whole process keeps its global state (and the
  // HOME it read its global configuration from) alive between calls.
  static const int initialised = git_libgit2_init();
  if (initialised < 0) {
    return Error("cannot initialise the Git library - " + lastGitMessage(initialised));
  }
  static const Status stream = installLimitedStream();
  return stream;
}

}  // namespace orvel::utils::git
