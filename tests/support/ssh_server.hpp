#pragma once
// A real SSH peer for tests: sshd on a loopback port with a throwaway ed25519 host key, an
// ssh-agent holding a throwaway ed25519 client key that the server accepts, and the known-hosts
// line that names the server's key. Every key is ed25519: libssh2 1.10 cannot sign with rsa-sha2.
//
// The test holds the listening socket itself, for the server's whole life, and hands each
// connection to an sshd of its own (inetd mode): the port is never closed and taken again.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace orvel::testing {

// A program started in the background, ended (and waited for) on destruction. Its environment
// holds PATH and nothing else.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::string& logPath);
  ~BackgroundProcess();
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
  bool running() const;
  void stop();

 private:
  int pid_ = -1;
};

class SshServer {
 public:
  // Throws, failing the test loudly, when sshd, ssh-agent or ssh-keygen are missing. Without
  // publicKeyLogin the server takes passwords only, so no key from the agent is accepted. A
  // forceCommand runs, through the shell, in place of whatever the client asks for.
  explicit SshServer(bool publicKeyLogin = true, const std::string& forceCommand = "");
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  // The agent's socket, for SSH_AUTH_SOCK.
  const std::string& agentSocket() const { return agentSocket_; }
  // "[127.0.0.1]:PORT ssh-ed25519 AAAA..."
  std::string knownHostsLine() const;
  // The same line with another ed25519 key, as after a changed server.
  std::string otherKnownHostsLine() const;
  // The host key alone: "ssh-ed25519 AAAA..."
  const std::string& hostKey() const { return hostKey_; }
  // ssh://USER@127.0.0.1:PORT followed by an absolute path.
  std::string url(const std::string& absolutePath) const;
  // sshd's own log, for failure messages.
  std::string log() const;

 private:
  void acceptLoop();
  void serve(int connection);
  void reap(bool wait);

  TempDir dir_;
  std::string user_;
  std::string sshd_;
  int listener_ = -1;
  int port_ = 0;
  std::string agentSocket_;
  std::string hostKey_;
  std::string otherKey_;
  BackgroundProcess agent_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> sessions_;  // one sshd per connection, each leading its own process group
  std::thread acceptor_;
};

}  // namespace orvel::testing
