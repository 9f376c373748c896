#include "utils/git/host_keys.hpp"

#include <fmt/format.h>
#include <libssh2.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/user.hpp"
#include "utils/git/common.hpp"
#include "utils/git_inspect.hpp"

namespace orvel::utils::git {
namespace {

// The port an SSH address connects to, when the address names this host; 22 otherwise.
int sshPort(const std::string& url, std::string_view host) {
  const auto address = SshHostOf(url);
  return address && address->host == host ? address->port : 22;
}

}  // namespace

std::vector<std::string> knownHostsFiles() {
  std::vector<std::string> files;
  const std::string listed = env("SSH_KNOWN_HOSTS");
  if (!listed.empty()) {
    size_t start = 0;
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

namespace {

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

}  // namespace

// Reads known-hosts files line by line: libssh2's own reader stops at the first line it cannot
// parse (a key type it does not know, a marker), which would hide every entry after it.
void readKnownHosts(const std::vector<std::string>& files, LIBSSH2_KNOWNHOSTS* trusted,
                    LIBSSH2_KNOWNHOSTS* revoked) {
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      const size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      line.erase(0, first);
      LIBSSH2_KNOWNHOSTS* into = trusted;
      if (line.starts_with("@revoked")) {
        if (revoked == nullptr) continue;
        into = revoked;
        line.erase(0, line.find_first_of(" \t"));
        line.erase(0, line.find_first_not_of(" \t"));
      } else if (line.starts_with("@")) {
        continue;  // certificate authorities are not supported; their keys vouch for nothing here
      }
      libssh2_knownhost_readline(into, line.data(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    }
  }
}

// OpenSSH writes hosts on another port than 22 as [host]:port and matches only that form.
std::string knownHostName(std::string_view host, int port) {
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

namespace {

Status verifyHostKey(const git_cert_hostkey& cert, std::string_view host, int port) {
  const std::string name = knownHostName(host, port);
  const int keyType = knownHostKeyType(cert.raw_type);
  if ((cert.type & GIT_CERT_SSH_RAW) == 0 || keyType == 0) {
    return Error(
        fmt::format("host key verification failed: the key type of {} is not supported", name));
  }
  SshSession session(libssh2_session_init());
  if (!session) return Error("host key verification failed: cannot start an SSH session");
  KnownHosts trusted(libssh2_knownhost_init(session.get()));
  KnownHosts revoked(libssh2_knownhost_init(session.get()));
  if (!trusted || !revoked) return Error("host key verification failed: out of memory");
  readKnownHosts(knownHostsFiles(), trusted.get(), revoked.get());
  const int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | keyType;
  // The port is part of the name already; libssh2 would otherwise also accept the bare host.
  auto check = [&](LIBSSH2_KNOWNHOSTS* hosts) {
    return libssh2_knownhost_checkp(hosts, name.c_str(), -1, cert.hostkey, cert.hostkey_len, mask,
                                    nullptr);
  };
  if (check(revoked.get()) == LIBSSH2_KNOWNHOST_CHECK_MATCH) {
    return Error(fmt::format("host key verification failed: the host key of {} is revoked", name));
  }
  switch (check(trusted.get())) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return ok();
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

}  // namespace

int checkCertificate(git_cert* cert, int valid, const char* host, void* payload) {
  auto& t = *static_cast<Transfer*>(payload);
  const std::string hostName = host != nullptr ? host : "";
  // TLS certificates are libgit2's to verify; passing returns its own verdict unchanged.
  if (cert->cert_type != GIT_CERT_HOSTKEY_LIBSSH2) {
    if (valid == 0) t.untrustedHost = hostName;
    return GIT_PASSTHROUGH;
  }
  // Never defer to libgit2 here: it reads one known-hosts file only and would let its own result
  // stand. Anything but a match is refused.
  Status verdict = verifyHostKey(*reinterpret_cast<const git_cert_hostkey*>(cert), hostName,
                                 sshPort(t.url, hostName));
  if (verdict) return 0;
  git_error_set_str(GIT_ERROR_SSH, verdict.error().message().c_str());
  return GIT_ECERTIFICATE;
}

}  // namespace orvel::utils::git
