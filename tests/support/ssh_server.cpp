/*
 * Sets up an SSH server, its keys and an agent in a temporary directory, and runs one sshd per
 * connection. The constructor works in order of need: keys, configuration, a check of it by sshd,
 * the agent, the client key loaded into it, and last the socket and the acceptor thread. That
 * thread accepts connections; serve() spawns an sshd on each and records its pid in sessions_, and
 * reap() collects those that ended. The agent and the sshds each lead a process group, so
 * endGroup() reaches their children too.
 */
#include "support/ssh_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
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

#include "support/ports.hpp"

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
    // Empty and relative entries are passed over: of "/a::b:/c" only /a and /c are tried. The
    // first hit wins, so PATH goes before the added directories.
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
  // For "ssh-ed25519 AAAA orvel-test" type is 11, and the search from 12 stops at the space at 16,
  // which leaves "ssh-ed25519 AAAA".
  const size_t end = text.find_first_of(" \n", type + 1);
  return text.substr(0, end);
}

std::string newKey(const std::string& ssh_keygen, const std::string& path) {
  run(ssh_keygen, {"-q", "-t", "ed25519", "-N", "", "-C", "orvel-test", "-f", path});
  return publicKey(path + ".pub");
}

// A new process group, every signal at its default and none blocked, whatever the test runner
// does with its own.
void defaultSignals(posix_spawnattr_t& attributes) {
  sigset_t all, none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Group 0 makes the child the leader of a new group whose id is its pid; endGroup() relies on
  // that when it signals -leader.
  posix_spawnattr_setpgroup(&attributes, 0);
  // posix_spawn ignores an attribute whose flag is not set here.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

// Ends a process group: SIGTERM, then SIGKILL when the leader has not gone within five seconds.
void endGroup(pid_t leader) {
  ::kill(-leader, SIGTERM);
  int status = 0;
  for (int waited = 0; waited < 5000; waited += 10) {
    const pid_t r = ::waitpid(leader, &status, WNOHANG);
    // ECHILD means the leader was collected earlier, as running() does when it finds the process
    // ended.
    if (r == leader || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-leader, SIGKILL);
  ::waitpid(leader, &status, 0);
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::string& logPath) {
  // PATH alone: sshd, the agent and the session's git read nothing of the test's environment.
  const ExecPlan plan(program, RunOptions{.args = args});
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // The actions run in the order they were added, so descriptor 1 is already the log when 2
  // becomes a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_init(&attributes);
  defaultSignals(attributes);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, plan.argv(), plan.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept : pid_(other.pid_) {
  // Leaves one owner; otherwise both destructors would signal the same group.
  other.pid_ = -1;
}

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended before its pid is overwritten, as nothing could end it
    // afterwards.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

bool BackgroundProcess::running() const {
  if (pid_ < 0) return false;
  int status = 0;
  // Zero means still running. Otherwise this call has collected the ended child, and later calls,
  // finding no such child, also give false.
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void BackgroundProcess::stop() {
  if (pid_ < 0) return;
  // The whole group: a server may serve each connection in a child of its own.
  endGroup(pid_);
  pid_ = -1;
}

SshServer::SshServer(bool publicKeyLogin, const std::string& forceCommand) {
  sshd_ = findProgram("sshd");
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
  // This key is not named in the configuration, so a client told to expect it sees a mismatch.
  otherKey_ = newKey(keygen, dir + "/other_host_ed25519");
  const std::string clientKey = newKey(keygen, dir + "/client_ed25519");
  writeText(dir + "/authorized_keys", clientKey + "\n");
  std::filesystem::create_directory(dir + "/home");

  std::string config;
  // publicKeyLogin chooses between keys and passwords, and PermitRootLogin has to match the choice
  // for tests run as root. With StrictModes off, sshd does not check the owner and modes of
  // authorized_keys and the directories above it.
  for (const std::string& line : {
           "HostKey " + dir + "/host_ed25519",
           std::string("PidFile none"),
           "AuthorizedKeysFile " + dir + "/authorized_keys",
           "AllowUsers " + user_,
           std::string(publicKeyLogin ? "PermitRootLogin prohibit-password"
                                      : "PermitRootLogin yes"),
           std::string(publicKeyLogin ? "PubkeyAuthentication yes" : "PubkeyAuthentication no"),
           std::string(publicKeyLogin ? "PasswordAuthentication no" : "PasswordAuthentication yes"),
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
  if (!forceCommand.empty()) config += "ForceCommand " + forceCommand + "\n";
  writeText(dir + "/sshd_config", config);
  // sshd checks its configuration and keys; a broken setup fails here, not at the first clone.
  run(sshd_, {"-t", "-f", dir + "/sshd_config"});

  agentSocket_ = dir + "/agent.sock";
  // -D keeps the agent in the foreground; otherwise it would fork, and pid_ would name a parent
  // that has already gone.
  agent_ = BackgroundProcess(agent, {"-D", "-a", agentSocket_}, dir + "/agent.log");
  for (int waited = 0; ::access(agentSocket_.c_str(), F_OK) != 0; waited += 20) {
    // Steps of 20 ms give the socket about ten seconds to appear; an agent that has ended fails
    // the setup without using up that time.
    if (waited > 10000 || !agent_.running()) {
      throw std::runtime_error("ssh-agent did not start: " + readText(dir + "/agent.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run(add, {"-q", dir + "/client_ed25519"}, {{"SSH_AUTH_SOCK", agentSocket_}});
  // Last: nothing after it throws, so the socket is closed and the thread joined by the destructor.
  listener_ = bindLoopback(port_, 16);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

SshServer::~SshServer() {
  stopping_ = true;
  // Joined first, since the thread polls the socket and adds to sessions_; after that reap(true)
  // sees the full list.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  reap(true);
  agent_.stop();
}

void SshServer::acceptLoop() {
  while (!stopping_) {
    reap(false);
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit bounds how long an idle loop goes without collecting ended sessions or
    // looking at stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // The spawned sshd holds its own copies of the connection. Ours is closed right after, or the
    // client would not see the end when that sshd exits.
    serve(connection);
    ::close(connection);
  }
}

void SshServer::serve(int connection) {
  // -i makes sshd serve the one connection on its standard input and output, and -e sends its log
  // to standard error, which goes to the file that log() reads.
  const ExecPlan plan(sshd_, RunOptions{.args = {"-i", "-e", "-f", dir_.path() + "/sshd_config"}});
  const std::string logPath = dir_.path() + "/sshd.log";
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, connection, 0);
  posix_spawn_file_actions_adddup2(&actions, connection, 1);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawnattr_init(&attributes);
  defaultSignals(attributes);
  pid_t pid = -1;
  if (::posix_spawn(&pid, sshd_.c_str(), &actions, &attributes, plan.argv(), plan.envp()) == 0) {
    std::lock_guard lock(mutex_);
    // A failed spawn records nothing; acceptLoop() then closes the connection.
    sessions_.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
}

// Collects finished sessions; with wait, ends the ones still running.
void SshServer::reap(bool wait) {
  std::lock_guard lock(mutex_);
  std::vector<int> running;
  for (const int pid : sessions_) {
    int status = 0;
    if (wait) {
      endGroup(pid);
    } else if (::waitpid(pid, &status, WNOHANG) == 0) {
      // Kept for the next pass. The others were collected by the waitpid above and have to leave
      // the list, since their pids may be given to new processes.
      running.push_back(pid);
    }
  }
  sessions_ = std::move(running);
}

std::string SshServer::knownHostsLine() const {
  // The known-hosts format puts the host in brackets when a port other than 22 follows.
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
  // The first connection's sshd creates the file, so before that the log is empty.
  return fileExists(path) ? readText(path) : "";
}

}  // namespace orvel::testing
