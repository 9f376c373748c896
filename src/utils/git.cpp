/*
 * Clones a repository or fast-forwards an existing clone through libgit2, and checks that a git
 * program can be started. SetupRepo clones into a directory that holds no repository and otherwise
 * hands over to UpdateRepo, which fetches origin, checks out the new commit and then moves the
 * branch. Each operation has one Transfer: it is filled before connecting, libgit2's callbacks
 * read and update it, and transferError consults it afterwards to name the real cause of a
 * failure. Messages for standard output pass through print, which strips secrets and escapes
 * control characters.
 */
#include "utils/git.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <git2.h>
#include <libssh2.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "base/user.hpp"
#include "models/repositories.hpp"

// Handed to posix_spawnp in FindGit, so that the child runs with this process's environment.
extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
// libgit2 1.5 leaks inside itself: pcre2 match data after a configuration pattern fails to match,
// and the SSH transport's known-hosts list after a successful handshake. What this module takes
// from libgit2 and libssh2 it holds in owning handles.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its unmangled name, hence the C linkage. Each line of the
  // text names a library whose leaks it leaves out of the report.
  return "leak:libgit2.so\nleak:libssh2.so\nleak:libpcre2-8.so\n";
}
#endif

namespace orvel::utils {
namespace {

// FindGit gives this one text for each of its failures, whether the program is absent, cannot be
// waited for or ends in an unexpected way.
constexpr const char* kNoGit = "git does not exist";
// The user name sent along with the token, which takes the place of the password.
constexpr const char* kBasicUser = "orvel-cli";
// The integration type whose repositories are fetched without credentials; transferFor compares
// against it exactly, letter case included.
constexpr const char* kPublicType = "ROS";
constexpr const char* kMissingToken =
    "ACCESS_TOKEN is missing. Try exporting the environment variable before running setup. In "
    "case of issues, contact Orvel FMS support.";
constexpr const char* kAuthenticationRequired = "authentication required";
constexpr const char* kAuthorizationFailed = "authorization failed";
constexpr const char* kRepositoryNotFound = "repository not found";
constexpr const char* kRedacted = "***";

// The free function is a template argument, so the deleter stores nothing. It has to match
// void(T*) exactly, including the return type.
template <class T, void (*Free)(T*)>
struct Releaser {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Releaser<T, Free>>;

using Repository = Owned<git_repository, git_repository_free>;
using Remote = Owned<git_remote, git_remote_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Object = Owned<git_object, git_object_free>;
using AnnotatedCommit = Owned<git_annotated_commit, git_annotated_commit_free>;
// libssh2_session_free returns an int, which does not fit Releaser's parameter; this wrapper drops
// the result.
void freeSession(LIBSSH2_SESSION* session) { libssh2_session_free(session); }
using SshSession = Owned<LIBSSH2_SESSION, freeSession>;
using KnownHosts = Owned<LIBSSH2_KNOWNHOSTS, libssh2_knownhost_free>;

// An unset variable and one set to nothing both come back as "", so callers need only test for
// empty.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The token must not reach the console in any form, and neither may a password that an address
// carries in its user part.
std::string redact(std::string text) {
  static const std::regex urlPassword(R"(([A-Za-z][A-Za-z0-9+.-]*://[^/@:\s]*):[^/@\s]*@)");
  text = std::regex_replace(text, urlPassword, "$1@");
  const std::string token = env("ACCESS_TOKEN");
  // Searching for an empty token would match at every position, so the loop needs this guard.
  if (!token.empty()) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
      text.replace(at, token.size(), kRedacted);
      // Resumes behind the mark. A token such as "*" also occurs in "***", and searching from the
      // same place would replace it without end.
      at += std::char_traits<char>::length(kRedacted);
    }
  }
  return text;
}

void print(std::string_view text) {
  // Redaction comes first: escaping could change characters inside the token, and the search would
  // then miss it.
  const std::string safe = base::escapeForTerminal(redact(std::string(text)));
  std::fwrite(safe.data(), 1, safe.size(), stdout);
  std::fflush(stdout);
}

// libgit2 keeps only its latest error, so this has to run before another libgit2 call can replace
// the text. The callers build their Error in the return statement, which happens before the owning
// handles free anything. Without a text the code stands in, as in "git error -3".
std::string lastGitMessage(int code) {
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr && *e->message != '\0') return e->message;
  return fmt::format("git error {}", code);
}

// For failures of local Git work, where libgit2's text can be passed on; failures while talking to
// the server go through transferError instead.
Error gitError(int code) { return Error(redact(lastGitMessage(code))); }

Status initGit() {
  // libgit2 counts its initialisations; one for the whole process keeps its global state (and the
  // HOME it read its global configuration from) alive between calls.
  static const int initialised = git_libgit2_init();
  // The result is stored together with the static, so a failed start is not tried again: later
  // calls fail here as well.
  if (initialised < 0) {
    return Error("cannot initialise the Git library - " + lastGitMessage(initialised));
  }
  return ok();
}

// What one clone or pull knows while libgit2 calls back.
struct Transfer {
  bool sendBasic = false;  // the public agent repositories get no credentials
  std::string password;
  // Counts the requests for a password. The first is answered and the second taken as a refusal,
  // so a Transfer must not be reused for another operation.
  int basicRequests = 0;
  // The same count for keys from the SSH agent.
  int agentRequests = 0;
  // Set by acquireCredentials and looked at first by transferError, because the text left in
  // libgit2 may have been replaced by then.
  bool credentialsRefused = false;
  std::string url;            // the address in use, after the user's url.<base>.insteadOf rules
  std::string untrustedHost;  // a TLS certificate libgit2 did not trust
  // Set for a clone only; an update leaves it false and shows neither server messages nor a
  // counter.
  bool showProgress = false;
  // Whether standard error is a terminal. The counter redraws its line with a carriage return,
  // which would only clutter a log file.
  bool terminal = false;
  // True while the counter's line has no newline yet; endProgressLine adds it and clears the flag.
  bool progressLineOpen = false;
};

// The token is read for every type, but with sendBasic false it is not sent: acquireCredentials
// then turns the first request for a password into a refusal.
Transfer transferFor(const std::string& integrationType) {
  Transfer t;
  t.sendBasic = integrationType != kPublicType;
  t.password = env("ACCESS_TOKEN");
  return t;
}

bool isHttpAddress(std::string_view url) {
  auto startsWith = [&](std::string_view scheme) {
    return url.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  return startsWith("http://") || startsWith("https://");
}

// libgit2 calls this when the server wants a login, with the accepted kinds as bits in allowed.
// The kinds are tried in a fixed order: agent key, bare user name, password. Zero means that out
// holds a credential, a negative code ends the connection, and GIT_PASSTHROUGH acts as if no
// callback were set.
int acquireCredentials(git_credential** out, const char* url, const char* userFromUrl,
                       unsigned int allowed, void* payload) {
  auto& t = *static_cast<Transfer*>(payload);
  if ((allowed & GIT_CREDENTIAL_SSH_KEY) != 0) {
    // libgit2 asks again for as long as the server refuses; the agent holds all the keys we have.
    if (++t.agentRequests > 1) return GIT_EAUTH;
    // A user named in the address wins; without one the local login name is used, as ssh itself
    // does.
    std::string user = userFromUrl != nullptr ? userFromUrl : "";
    if (user.empty()) {
      auto me = base::currentUser();
      if (me) user = me->name;
    }
    return git_credential_ssh_key_from_agent(out, user.c_str());
  }
  // The SSH transport asks for the name alone when the address carries none. This must give the
  // same name as the key branch above, since the user may not change during one login.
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

// The port an SSH address connects to: ssh://[user@]host[:port]/path, or 22 for the scp-like
// user@host:path form.
int sshPort(const std::string& url, std::string_view host) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return 22;
  const size_t start = scheme + 3;
  // With no slash after the host, find returns npos; the length is then still larger than what
  // remains, and substr takes everything to the end.
  std::string authority = url.substr(start, url.find('/', start) - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string name, port;
  // An IPv6 address stands in brackets because it contains colons itself: "[::1]:2222" splits into
  // "::1" and "2222". The port counts only when its colon directly follows the closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return 22;
    name = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else {
    const size_t colon = authority.find(':');
    name = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  // An address that names a different host says nothing about this one's port.
  if (name != host || port.empty()) return 22;
  char* end = nullptr;
  const long value = std::strtol(port.c_str(), &end, 10);
  // The whole text must be a number in range: "22x" stops before its end and "70000" is too large,
  // so both give 22. A number too big for long is clamped by strtol and fails the upper bound.
  if (*end != '\0' || value <= 0 || value > 65535) return 22;
  return static_cast<int>(value);
}

// A non-empty SSH_KNOWN_HOSTS replaces the default files rather than adding to them.
std::vector<std::string> knownHostsFiles() {
  std::vector<std::string> files;
  const std::string listed = env("SSH_KNOWN_HOSTS");
  if (!listed.empty()) {
    size_t start = 0;
    // Empty parts are skipped: "a::b" gives "a", nothing for the gap, then "b". At the last part
    // end becomes the size, so start moves past it and the loop ends.
    while (start <= listed.size()) {
      size_t end = listed.find(':', start);
      if (end == std::string::npos) end = listed.size();
      if (end > start) files.push_back(listed.substr(start, end - start));
      start = end + 1;
    }
    return files;
  }
  if (auto me = base::currentUser(); me && !me->home.empty()) {
    files.push_back(me->home + "/.ssh/known_hosts");
  }
  files.push_back("/etc/ssh/ssh_known_hosts");
  return files;
}

// Translates libgit2's key type into the bit libssh2 expects in its lookup mask. Zero marks a type
// without a counterpart, which verifyHostKey refuses.
int knownHostKeyType(git_cert_ssh_raw_type_t type) {
  switch (type) {
    case GIT_CERT_SSH_RAW_TYPE_RSA:
      return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case GIT_CERT_SSH_RAW_TYPE_DSS:
      return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_256:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_384:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_521:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case GIT_CERT_SSH_RAW_TYPE_KEY_ED25519:
      return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
      return 0;
  }
}

// Reads known-hosts files line by line: libssh2's own reader stops at the first line it cannot
// parse (a key type it does not know, a marker), which would hide every entry after it.
void readKnownHosts(const std::vector<std::string>& files, LIBSSH2_KNOWNHOSTS* trusted,
                    LIBSSH2_KNOWNHOSTS* revoked) {
  for (const auto& file : files) {
    // A file that cannot be opened yields no lines and is passed over. If no file gives an entry,
    // no host is known and each one is refused.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      const size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      line.erase(0, first);
      LIBSSH2_KNOWNHOSTS* into = trusted;
      // The marker and the blanks after it are cut off, since the entry behind them has the usual
      // form: "@revoked host ssh-rsa KEY" is read as "host ssh-rsa KEY", but into the list of
      // revoked keys. A line with the marker alone ends up empty.
      if (line.starts_with("@revoked")) {
        into = revoked;
        line.erase(0, line.find_first_of(" \t"));
        line.erase(0, line.find_first_not_of(" \t"));
      } else if (line.starts_with("@")) {
        continue;  // certificate authorities are not supported; their keys vouch for nothing here
      }
      // A line that libssh2 rejects adds no entry, and the loop goes on with the next.
      libssh2_knownhost_readline(into, line.data(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    }
  }
}

// OpenSSH writes hosts on another port than 22 as [host]:port and matches only that form.
std::string knownHostName(std::string_view host, int port) {
  // ("host", 22) stays "host", while ("host", 2222) becomes "[host]:2222".
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

// Succeeds in one case only: the key matches a trusted entry for this host and port and no revoked
// one. Each other outcome, including a failure to set up the check, is an error that says why. The
// files are read anew at each call, so edits to them count at once.
Status verifyHostKey(const git_cert_hostkey& cert, std::string_view host, int port) {
  const std::string name = knownHostName(host, port);
  const int keyType = knownHostKeyType(cert.raw_type);
  // Without the raw flag libgit2 has not supplied the key itself, and there is nothing to compare.
  if ((cert.type & GIT_CERT_SSH_RAW) == 0 || keyType == 0) {
    return Error(
        fmt::format("host key verification failed: the key type of {} is not supported", name));
  }
  // Never connected; libssh2 merely ties its host lists to a session. It is declared before both
  // lists, so that they are destroyed first and do not outlive it.
  SshSession session(libssh2_session_init());
  if (!session) return Error("host key verification failed: cannot start an SSH session");
  KnownHosts trusted(libssh2_knownhost_init(session.get()));
  KnownHosts revoked(libssh2_knownhost_init(session.get()));
  if (!trusted || !revoked) return Error("host key verification failed: out of memory");
  readKnownHosts(knownHostsFiles(), trusted.get(), revoked.get());
  // The name is given as plain text and the key as raw bytes rather than base64; keyType limits
  // the lookup to the kind the server showed.
  const int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | keyType;
  // The port is part of the name already; libssh2 would otherwise also accept the bare host.
  auto check = [&](LIBSSH2_KNOWNHOSTS* hosts) {
    return libssh2_knownhost_checkp(hosts, name.c_str(), -1, cert.hostkey, cert.hostkey_len, mask,
                                    nullptr);
  };
  // Revoked entries come before trusted ones, so a key found in both lists is refused.
  if (check(revoked.get()) == LIBSSH2_KNOWNHOST_CHECK_MATCH) {
    return Error(fmt::format("host key verification failed: the host key of {} is revoked", name));
  }
  switch (check(trusted.get())) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return ok();
    // The name is listed, but with another key; NOTFOUND below means that no entry fits the name.
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return Error(
          fmt::format("host key verification failed: the host key of {} has changed", name));
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      return Error(fmt::format("host key verification failed: {} is not a known host", name));
    default:
      return Error(
          fmt::format("host key verification failed: cannot check the host key of {}", name));
  }
}

// Called once the server has shown its certificate or host key. Zero accepts it and a negative
// code ends the connection.
int checkCertificate(git_cert* cert, int valid, const char* host, void* payload) {
  auto& t = *static_cast<Transfer*>(payload);
  const std::string hostName = host != nullptr ? host : "";
  // TLS certificates are libgit2's to verify; passing returns its own verdict unchanged.
  if (cert->cert_type != GIT_CERT_HOSTKEY_LIBSSH2) {
    // Remembered for transferError, which names the host if libgit2's own text no longer mentions
    // the certificate.
    if (valid == 0) t.untrustedHost = hostName;
    return GIT_PASSTHROUGH;
  }
  // Never defer to libgit2 here: it reads one known-hosts file only and would let its own result
  // stand. Anything but a match is refused.
  Status verdict = verifyHostKey(*reinterpret_cast<const git_cert_hostkey*>(cert), hostName,
                                 sshPort(t.url, hostName));
  if (verdict) return 0;
  // Leaves the reason as libgit2's last error, where lastGitMessage picks it up after the clone or
  // connection has failed.
  git_error_set_str(GIT_ERROR_SSH, verdict.error().message().c_str());
  return GIT_ECERTIFICATE;
}

// The text has no terminating NUL, so its length must be used. It comes from the server and goes
// through print for that reason; returning non-zero would cancel the transfer.
int printServerMessage(const char* text, int length, void* /*payload*/) {
  print(std::string_view(text, static_cast<size_t>(length)));
  return 0;
}

int printTransferProgress(const git_indexer_progress* stats, void* payload) {
  auto& t = *static_cast<Transfer*>(payload);
  // The total is zero until the server has announced it, and the percentage below divides by it.
  // With 50 of 200 objects received it shows 25%.
  if (stats->total_objects == 0) return 0;
  const unsigned percent = stats->received_objects * 100 / stats->total_objects;
  std::fprintf(stderr, "\rReceiving objects: %3u%% (%u/%u), %zu KiB", percent,
               stats->received_objects, stats->total_objects, stats->received_bytes / 1024);
  if (stats->total_deltas > 0) {
    std::fprintf(stderr, ", resolving deltas %u/%u", stats->indexed_deltas, stats->total_deltas);
  }
  std::fflush(stderr);
  t.progressLineOpen = true;
  return 0;
}

// Ends the counter's line so that the next message starts on one of its own. Does nothing when no
// counter was drawn, so it can be called after any outcome.
void endProgressLine(Transfer& t) {
  if (!t.progressLineOpen) return;
  std::fputc('\n', stderr);
  std::fflush(stderr);
  t.progressLineOpen = false;
}

// The callbacks keep a pointer to t, so t has to outlive the operation they are used for.
// Initialising first sets the unused ones to null, which libgit2 takes as not set.
git_remote_callbacks remoteCallbacks(Transfer& t) {
  git_remote_callbacks callbacks;
  git_remote_init_callbacks(&callbacks, GIT_REMOTE_CALLBACKS_VERSION);
  callbacks.credentials = acquireCredentials;
  callbacks.certificate_check = checkCertificate;
  callbacks.payload = &t;
  if (t.showProgress) {
    callbacks.sideband_progress = printServerMessage;
    if (t.terminal) callbacks.transfer_progress = printTransferProgress;
  }
  return callbacks;
}

// Fills the parts that clone and fetch options have in common, so both connect under the same
// rules for login, host checks, proxy and redirects.
void setConnection(Transfer& t, git_remote_callbacks& callbacks, git_proxy_options& proxy,
                   git_remote_redirect_t& redirects) {
  callbacks = remoteCallbacks(t);
  git_proxy_options_init(&proxy, GIT_PROXY_OPTIONS_VERSION);
  proxy.type = GIT_PROXY_AUTO;  // http.proxy of the user's configuration, else the environment
  // Redirects stay on the same host, so the token is never sent to another one.
  redirects = GIT_REMOTE_REDIRECT_NONE;
}

// The code host's refusals arrive as libgit2 texts; the callers need their meaning.
Error transferError(int code, const Transfer& t) {
  // The flag outranks any text, since it records what really happened during the login.
  if (t.credentialsRefused) return Error(kAuthenticationRequired);
  std::string message = lastGitMessage(code);
  // Through a proxy, closing the tunnel after the refusal overwrites libgit2's own message.
  if (!t.untrustedHost.empty() && message.find("certificate") == std::string::npos) {
    return Error(redact(fmt::format("the SSL certificate of {} is invalid", t.untrustedHost)));
  }
  // Only the search uses the lower-case copy; a message that matches nothing is passed on in its
  // own spelling.
  std::string lower = message;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // These texts all mean that a login is missing or was not accepted, so they share one error; 403
  // means that the login lacks the right, and 404 that nothing was found at the address.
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

// git_clone calls this to make the remote before it connects. That is the moment to store the
// rewritten address, which checkCertificate later needs for the port.
int createOrigin(git_remote** out, git_repository* repo, const char* name, const char* url,
                 void* payload) {
  const int rc = git_remote_create(out, repo, name, url);
  if (rc == 0) static_cast<Transfer*>(payload)->url = git_remote_url(*out);
  return rc;
}

// What a failed clone has to take back: the outermost directory on the way to dir that it
// created, or the content of a directory that was empty before.
class CloneFootprint {
 public:
  // Has to be built before the clone starts, as it records what exists at that time. If the path
  // cannot be resolved, nothing is recorded and undo leaves the disk alone.
  explicit CloneFootprint(const std::string& dir) : dir_(dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target = fs::absolute(fs::path(dir), ec).lexically_normal();
    if (ec) return;
    // symlink_status looks at the link itself, so a link that points nowhere still counts as
    // existing. An existing file or a directory with content leaves both members unset, and undo
    // then removes nothing.
    if (fs::exists(fs::symlink_status(target, ec))) {
      wasEmptyDirectory_ = fs::is_directory(target, ec) && fs::is_empty(target, ec);
      return;
    }
    fs::path top = target;
    // Climbs while the parent is missing. For /w/a/b with only /w present it starts at /w/a/b,
    // moves up to /w/a and stops there, because /w exists; undo would remove /w/a.
    while (top.has_relative_path() && !fs::exists(fs::symlink_status(top.parent_path(), ec))) {
      top = top.parent_path();
    }
    createdRoot_ = top;
  }

  // Errors are swallowed, since the failed clone is what gets reported. A directory that was there
  // before is emptied but kept.
  void undo() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!createdRoot_.empty()) {
      fs::remove_all(createdRoot_, ec);
    } else if (wasEmptyDirectory_) {
      for (const auto& entry : fs::directory_iterator(dir_, ec)) fs::remove_all(entry.path(), ec);
    }
  }

 private:
  std::string dir_;
  std::filesystem::path createdRoot_;
  bool wasEmptyDirectory_ = false;
};

// Returns an owned repository, or an error after the target has been put back. t must be fresh,
// and its url is filled in along the way by createOrigin.
Result<Repository> cloneRepository(const std::string& url, const std::string& dir, Transfer& t) {
  const CloneFootprint footprint(dir);
  git_clone_options options;
  git_clone_options_init(&options, GIT_CLONE_OPTIONS_VERSION);
  setConnection(t, options.fetch_opts.callbacks, options.fetch_opts.proxy_opts,
                options.fetch_opts.follow_redirects);
  options.fetch_opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
  options.remote_cb = createOrigin;
  options.remote_cb_payload = &t;
  git_repository* repo = nullptr;
  const int rc = git_clone(&repo, url.c_str(), dir.c_str(), &options);
  endProgressLine(t);
  if (rc < 0) {
    Error error = transferError(rc, t);
    footprint.undo();
    return error;
  }
  return Repository(repo);
}

// Follows HEAD to its commit and returns it as an owned object. A branch without commits has none
// to give and comes back as an error.
Result<Object> headCommit(git_repository* repo) {
  git_reference* head = nullptr;
  if (int rc = git_repository_head(&head, repo); rc < 0) return gitError(rc);
  Reference owned(head);
  git_object* commit = nullptr;
  if (int rc = git_reference_peel(&commit, head, GIT_OBJECT_COMMIT); rc < 0) return gitError(rc);
  return Object(commit);
}

// For time 0 and an offset of 120 minutes the shifted clock reads 7200 seconds, which gives "Thu
// Jan 01 02:00:00 1970 +0200".
std::string formatAuthorDate(const git_time& when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The clock as the author saw it: their own offset, not ours.
  const time_t local = static_cast<time_t>(when.time) + static_cast<time_t>(when.offset) * 60;
  struct tm tm {};
  gmtime_r(&local, &tm);
  // The sign is printed separately, so the parts must come from the absolute value: -90 gives 1
  // and 30, hence "-0130". Dividing -90 itself would put a minus in front of the minutes too.
  const int offset = when.offset < 0 ? -when.offset : when.offset;
  return fmt::format("{} {} {:02d} {:02d}:{:02d}:{:02d} {:04d} {}{:02d}{:02d}", kDays[tm.tm_wday],
                     kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     tm.tm_year + 1900, when.offset < 0 ? '-' : '+', offset / 60, offset % 60);
}

// Blank lines stay empty instead of becoming four spaces: "a\n\nb" turns into "    a\n\n    b". A
// final newline is kept, and an empty message gives empty text.
std::string indentMessage(std::string_view message) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t end = message.find('\n', start);
    const std::string_view line =
        message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) out.append("    ").append(line);
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

// Lays the commit out the way git log does. The author and message pointers belong to the commit,
// which must stay alive until the text is built.
std::string commitSummary(const git_commit* commit) {
  char hash[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hash, sizeof hash, git_commit_id(commit));
  const git_signature* author = git_commit_author(commit);
  const char* message = git_commit_message_raw(commit);
  return fmt::format("commit {}\nAuthor: {} <{}>\nDate:   {}\n\n{}\n\n", hash, author->name,
                     author->email, formatAuthorDate(author->when),
                     indentMessage(message != nullptr ? message : ""));
}

// Without an output pointer libgit2 only tests whether the repository opens. NO_SEARCH keeps it
// from walking up to a parent, so a plain folder inside another repository does not count as one.
bool holdsRepository(const std::string& dir) {
  return git_repository_open_ext(nullptr, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0;
}

enum class PullResult { UpToDate, Updated };

// Moves the current branch, or a detached or unborn HEAD, to target.
Status moveHead(git_repository* repo, const git_oid& target) {
  constexpr const char* kReflog = "pull: Fast-forward";
  git_reference* head = nullptr;
  int rc = git_repository_head(&head, repo);
  Reference ownedHead(head);
  // HEAD names a branch that does not exist yet, so there is nothing to move; that branch is
  // created at target. Without force, creation fails if the branch has appeared in the meantime.
  if (rc == GIT_EUNBORNBRANCH) {
    git_reference* symbolic = nullptr;
    if ((rc = git_reference_lookup(&symbolic, repo, "HEAD")) < 0) return gitError(rc);
    Reference ownedSymbolic(symbolic);
    git_reference* created = nullptr;
    rc = git_reference_create(&created, repo, git_reference_symbolic_target(symbolic), &target, 0,
                              kReflog);
    git_reference_free(created);
  } else if (rc < 0) {
    return gitError(rc);
  } else if (git_reference_is_branch(head)) {
    git_reference* moved = nullptr;
    rc = git_reference_set_target(&moved, head, &target, kReflog);
    git_reference_free(moved);
  } else {
    // With a detached HEAD no branch follows along; only HEAD itself is set to the commit.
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
  // Also true when the local branch is ahead of origin, since target is then already part of its
  // history.
  if ((analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) != 0) return PullResult::UpToDate;
  // An unborn branch has no commits to lose, so it may take any target. Everything else would need
  // a merge, which is not attempted.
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
  if (int rc = git_remote_lookup(&found, repo, "origin"); rc < 0) return gitError(rc);
  Remote remote(found);
  // Set before connecting, because the host key check reads the port from it.
  t.url = git_remote_url(found);

  git_fetch_options fetch;
  git_fetch_options_init(&fetch, GIT_FETCH_OPTIONS_VERSION);
  setConnection(t, fetch.callbacks, fetch.proxy_opts, fetch.follow_redirects);
  git_remote_connect_options connect;
  git_remote_connect_options_init(&connect, GIT_REMOTE_CONNECT_OPTIONS_VERSION);
  connect.callbacks = fetch.callbacks;
  connect.proxy_opts = fetch.proxy_opts;
  connect.follow_redirects = fetch.follow_redirects;

  if (int rc = git_remote_connect_ext(found, GIT_DIRECTION_FETCH, &connect); rc < 0) {
    return transferError(rc, t);
  }
  // The list belongs to the remote, so the id is copied into target rather than kept as a pointer.
  // A remote without any commits lists no HEAD.
  const git_remote_head** heads = nullptr;
  size_t count = 0;
  if (int rc = git_remote_ls(&heads, &count, found); rc < 0) return gitError(rc);
  const git_remote_head* remoteHead = nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (std::string_view(heads[i]->name) == "HEAD") remoteHead = heads[i];
  }
  if (remoteHead == nullptr) return Error("the remote \"origin\" has no default branch");
  const git_oid target = remoteHead->oid;

  // Null refspecs stand for those configured for origin. Downloading only brings in objects; the
  // next call is what moves the origin/ branches and writes FETCH_HEAD.
  if (int rc = git_remote_download(found, nullptr, &fetch); rc < 0) return transferError(rc, t);
  if (int rc = git_remote_update_tips(found, &fetch.callbacks, 1, GIT_REMOTE_DOWNLOAD_TAGS_AUTO,
                                      nullptr);
      rc < 0) {
    return gitError(rc);
  }
  git_remote_disconnect(found);
  return fastForward(repo, target);
}

}  // namespace

// Starts git without arguments, looked up through PATH, and judges it by its exit status alone.
Status FindGit() {
  // Our own output first, so nothing of it can end up after the child's.
  std::fflush(stdout);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return Error(kNoGit);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added, so standard output already points to /dev/null
  // when standard error is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  char program[] = "git";
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error(kNoGit);
  int status = 0;
  // A signal can interrupt the wait without the child having ended; only then is it repeated.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(kNoGit);
  }
  // git called without a command prints its usage and exits with 1, so 1 counts as present. Other
  // codes, such as the 127 of a child that could not start the program, and death by a signal do
  // not.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1)) return ok();
  return Error(kNoGit);
}

// Leaves dir with a clone that is new or brought up to date. For an existing one useHTTP and
// rosVersion have no effect, because the update uses the address stored as origin.
Status SetupRepo(const std::string& dir, bool useHTTP, const std::string& rosVersion,
                 const std::string& integrationType) {
  if (Status s = initGit(); !s) return s;
  if (holdsRepository(dir)) {
    print("Repository seems to exist. Trying to update\n");
    return UpdateRepo(dir, integrationType);
  }
  const std::string url = models::GetGitRepoURL(integrationType, rosVersion, useHTTP);
  Transfer t = transferFor(integrationType);
  t.showProgress = true;
  // Standard error is tested, not standard output, because that is where the counter is drawn.
  t.terminal = isatty(STDERR_FILENO) == 1;
  auto repo = cloneRepository(url, dir, t);
  if (!repo) return repo.error();
  auto commit = headCommit(repo->get());
  if (!commit) return commit.error();
  print(fmt::format("Repositary cloned to {}\n", dir));
  // The cast holds because headCommit peels to a commit object and returns nothing else.
  print(commitSummary(reinterpret_cast<const git_commit*>(commit->get())));
  return ok();
}

// Can be called directly or through SetupRepo, so it initialises the library itself; a repeated
// call costs nothing.
Status UpdateRepo(const std::string& dir, const std::string& integrationType) {
  if (Status s = initGit(); !s) return s;
  git_repository* opened = nullptr;
  if (int rc =
          git_repository_open_ext(&opened, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
      rc < 0) {
    return gitError(rc);
  }
  Repository repo(opened);
  // The fast-forward checks files out, which needs a working tree.
  if (git_repository_is_bare(opened)) {
    return Error(fmt::format("cannot update {}: a bare repository has no working tree", dir));
  }
  Transfer t = transferFor(integrationType);
  // Checked before anything is sent, so that a missing token is named as such instead of showing
  // up as a refused login.
  if (t.sendBasic && t.password.empty()) return Error(kMissingToken);
  auto pulled = pull(opened, t);
  if (!pulled) return pulled.error();
  if (*pulled == PullResult::UpToDate) {
    print("Repo is already up-to-date\n");
    return ok();
  }
  auto commit = headCommit(opened);
  if (!commit) return commit.error();
  print(fmt::format("Repo updated at {}\n", dir));
  print(commitSummary(reinterpret_cast<const git_commit*>(commit->get())));
  return ok();
}

}  // namespace orvel::utils
