#include "support/ssh_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvel::testing {
namespace {

std::string findProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";  // sshd lives in sbin, often off a user's path
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && candidate[0] == '/' && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  throw std::runtime_error(name + " is not installed; scripts/deps installs it");
}

void run(const std::string& program, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env = {}) {
  RunOptions options;
  options.args = args;
  options.env = env;
  RunResult r = runProgram(program, options);
  if (r.status != 0) {
    throw std::runtime_error(program + " failed (" + std::to_string(r.status) + "): " + r.err);
  }
}

// "ssh-ed25519 AAAA..." from a public key file (its comment dropped).
std::string publicKey(const std::string& path) {
  const std::string text = readText(path);
  const size_t type = text.find(' ');
  const size_t end = text.find_first_of(" \n", type + 1);
  return text.substr(0, end);
}

std::string newKey(const std::string& ssh_keygen, const std::string& path) {
  run(ssh_keygen, {"-q", "-t", "ed25519", "-N", "", "-C", "orvel-test", "-f", path});
  return publicKey(path + ".pub");
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::string& logPath) {
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || log < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  ::setpgid(pid, pid);
  pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept : pid_(other.pid_) {
  other.pid_ = -1;
}

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

bool BackgroundProcess::running() const {
  if (pid_ < 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void BackgroundProcess::stop() {
  if (pid_ < 0) return;
  // The whole group: sshd serves each connection in a child of its own.
  ::kill(-pid_, SIGTERM);
  int status = 0;
  for (int waited = 0; waited < 5000; waited += 10) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

SshServer::SshServer(bool publicKeyLogin) {
  const std::string sshd = findProgram("sshd");
  const std::string keygen = findProgram("ssh-keygen");
  const std::string agent = findProgram("ssh-agent");
  const std::string add = findProgram("ssh-add");

  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) throw std::runtime_error("the current user has no passwd entry");
  user_ = pw->pw_name;
  // sshd insists on its privilege separation directory.
  if (::access("/run/sshd", F_OK) != 0 && ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("sshd needs /run/sshd, which cannot be created");
  }

  const std::string dir = dir_.path();
  hostKey_ = newKey(keygen, dir + "/host_ed25519");
  otherKey_ = newKey(keygen, dir + "/other_host_ed25519");
  const std::string clientKey = newKey(keygen, dir + "/client_ed25519");
  writeText(dir + "/authorized_keys", clientKey + "\n");
  std::filesystem::create_directory(dir + "/home");

  for (int attempt = 0; attempt < 3 && !sshd_.running(); ++attempt) {
    port_ = freeLoopbackPort();
    std::string config;
    for (const std::string& line : {
             "Port " + std::to_string(port_),
             std::string("ListenAddress 127.0.0.1"),
             "HostKey " + dir + "/host_ed25519",
             "PidFile " + dir + "/sshd.pid",
             "AuthorizedKeysFile " + dir + "/authorized_keys",
             "AllowUsers " + user_,
             std::string(publicKeyLogin ? "PermitRootLogin prohibit-password"
                                        : "PermitRootLogin yes"),
             std::string(publicKeyLogin ? "PubkeyAuthentication yes" : "PubkeyAuthentication no"),
             std::string(publicKeyLogin ? "PasswordAuthentication no"
                                        : "PasswordAuthentication yes"),
             std::string("KbdInteractiveAuthentication no"),
             std::string("UsePAM no"),
             std::string("StrictModes no"),
             std::string("PermitUserRC no"),
             std::string("PrintMotd no"),
             std::string("UseDNS no"),
             std::string("LogLevel VERBOSE"),
             // The session's git reads no configuration of the real home.
             "SetEnv HOME=" + dir + "/home GIT_CONFIG_NOSYSTEM=1",
         }) {
      config += line + "\n";
    }
    writeText(dir + "/sshd_config", config);
    sshd_ = BackgroundProcess(sshd, {"-D", "-e", "-f", dir + "/sshd_config"}, dir + "/sshd.log");
    for (int waited = 0; waited < 10000 && sshd_.running() && !accepts(port_); waited += 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!sshd_.running() || !accepts(port_)) {
    throw std::runtime_error("sshd did not start: " + log());
  }

  agentSocket_ = dir + "/agent.sock";
  agent_ = BackgroundProcess(agent, {"-D", "-a", agentSocket_}, dir + "/agent.log");
  for (int waited = 0; ::access(agentSocket_.c_str(), F_OK) != 0; waited += 20) {
    if (waited > 10000 || !agent_.running()) {
      throw std::runtime_error("ssh-agent did not start: " + readText(dir + "/agent.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run(add, {"-q", dir + "/client_ed25519"}, {{"SSH_AUTH_SOCK", agentSocket_}});
}

SshServer::~SshServer() {
  agent_.stop();
  sshd_.stop();
}

std::string SshServer::knownHostsLine() const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " + hostKey_;
}

std::string SshServer::otherKnownHostsLine() const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " + otherKey_;
}

std::string SshServer::url(const std::string& absolutePath) const {
  return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port_) + absolutePath;
}

std::string SshServer::log() const {
  const std::string path = dir_.path() + "/sshd.log";
  return fileExists(path) ? readText(path) : "";
}

}  // namespace orvel::testing
