#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace orvel::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << text;
}

std::string lastLine(const std::string& out) {
  if (out.empty()) return out;
  const size_t start = out.rfind('\n', out.size() - 2);
  return out.substr(start == std::string::npos ? 0 : start + 1);
}

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ExecPlan::ExecPlan(const std::string& program, const RunOptions& options) : program_(program) {
  std::map<std::string, std::string> env = {{"PATH", kDefaultSearchPath}};
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  for (const auto& [k, v] : env) envStrings_.push_back(k + "=" + v);
  for (auto& s : envStrings_) envp_.push_back(s.data());
  envp_.push_back(nullptr);
  argStrings_.push_back(program);
  argStrings_.insert(argStrings_.end(), options.args.begin(), options.args.end());
  for (auto& s : argStrings_) argv_.push_back(s.data());
  argv_.push_back(nullptr);
}

void ExecPlan::exec() const {
  ::execve(program_.c_str(), argv_.data(), envp_.data());
  _exit(127);
}

// An ignored signal stays ignored across execve, and so does a blocked one: the program starts as
// it would from a shell, whatever this process did with its own signals.
void resetSignalsInChild() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

// Writing into a pipe whose reader has gone raises SIGPIPE. It is blocked for this thread while
// the child runs (the process's disposition is left alone) and a pending one is taken back after.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigset_t pipe;
    ::sigemptyset(&pipe);
    ::sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
  }
  ~SigpipeBlocked() {
    if (::sigismember(&previous_, SIGPIPE) == 1) return;
    sigset_t pipe;
    ::sigemptyset(&pipe);
    ::sigaddset(&pipe, SIGPIPE);
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t previous_;
};

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 200));
}

}  // namespace

// posix_spawn, not fork: the child shares this process's memory until it executes the program, so
// the pages of a large test process (the sanitizer's shadow memory, the fake services' buffers) are
// neither copied into the child nor made copy-on-write for this process at every run.
pid_t spawnProgram(const ExecPlan& plan, const RunOptions& options, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out, 1);
  ::posix_spawn_file_actions_adddup2(&actions, err, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  // Every signal at its default disposition and none blocked, as from a shell: an ignored or
  // blocked signal would stay so across execve.
  sigset_t all, none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  // A group of its own, so that a timeout kills whatever the program started as well.
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, plan.program().c_str(), &actions, &attributes, plan.argv(), plan.envp());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("cannot run " + plan.program() + ": " + std::strerror(rc));
  }
  return pid;
}

RunResult runProgram(const std::string& program, const RunOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  const ExecPlan plan(program, options);
  SigpipeBlocked sigpipe;
  const pid_t pid = spawnProgram(plan, options, inPipe[0], outPipe[1], errPipe[1]);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  const std::string& input = options.input;
  size_t written = 0;
  if (input.empty()) {
    ::close(inPipe[1]);
    inPipe[1] = -1;
  } else {
    ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  }
  RunResult result;
  const auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
  int outFd = outPipe[0], errFd = errPipe[0];
  char buf[65536];
  while ((outFd >= 0 || errFd >= 0) && !result.timedOut) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inPipe[1] >= 0) fds[n++] = {inPipe[1], POLLOUT, 0};
    const int rc = ::poll(fds, n, millisecondsUntil(deadline));
    if (rc <= 0) {
      result.timedOut = Clock::now() >= deadline;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inPipe[1]) {
        ssize_t w = ::write(inPipe[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN) || written == input.size()) {
          ::close(inPipe[1]);
          inPipe[1] = -1;
        }
        continue;
      }
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      } else {
        (fds[i].fd == outFd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  if (inPipe[1] >= 0) ::close(inPipe[1]);
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  // The output can end before the program does (it may close both and keep running).
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && !result.timedOut) {
    if (Clock::now() >= deadline) {
      result.timedOut = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (result.timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    if (ended == 0) ::waitpid(pid, &status, 0);
    result.status = -1;
    ADD_FAILURE() << program << " did not end within " << options.timeoutSeconds
                  << " s and was killed; output so far:\n"
                  << result.out << result.err;
    return result;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

namespace {

std::string sanitizerRuntime() {
#if defined(__SANITIZE_ADDRESS__)
  // The tool is built like this test; its sanitizer runtime must come first in LD_PRELOAD.
  FILE* p = ::popen("gcc -print-file-name=libasan.so", "r");
  if (p == nullptr) return {};
  char buf[4096] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string path(buf, n);
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  return path;
#else
  return {};
#endif
}

std::string nssWrapperLibrary() {
  for (const char* candidate :
       {"/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
        "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so", "/usr/lib/libnss_wrapper.so"}) {
    if (::access(candidate, R_OK) == 0) return candidate;
  }
  throw std::runtime_error("libnss_wrapper.so not found: run scripts/deps");
}

}  // namespace

FakeHome::FakeHome() {
  home_ = dir_.path() + "/home";
  std::filesystem::create_directories(home_);
  passwd_ = dir_.path() + "/passwd";
  group_ = dir_.path() + "/group";
  const auto uid = ::getuid();
  const auto gid = ::getgid();
  writeText(passwd_, "robot:x:" + std::to_string(uid) + ":" + std::to_string(gid) +
                         ":Robot:" + home_ + ":/bin/sh\n");
  writeText(group_, "robot:x:" + std::to_string(gid) + ":\n");
}

std::map<std::string, std::string> FakeHome::env() const {
  std::string preload = nssWrapperLibrary();
  std::string asan = sanitizerRuntime();
  if (!asan.empty()) preload = asan + ":" + preload;
  return {{"LD_PRELOAD", preload},
          {"NSS_WRAPPER_PASSWD", passwd_},
          {"NSS_WRAPPER_GROUP", group_},
          {"HOME", home_},
          {"ASAN_OPTIONS", kSanitizerOptions}};
}

std::map<std::string, std::string> orvelEnvironment(const FakeHome& home,
                                                    const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all = home.env();
  for (const auto& [k, v] : env) all[k] = v;
  return all;
}

RunResult runOrvel(const FakeHome& home, RunOptions options) {
  options.env = orvelEnvironment(home, options.env);
  for (const auto& name : options.unsetEnv) options.env.erase(name);
  return runProgram(ORVEL_BINARY, options);
}

RunResult runOrvel(const FakeHome& home, std::vector<std::string> args,
                   std::map<std::string, std::string> env, std::string input) {
  RunOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.input = std::move(input);
  return runOrvel(home, std::move(options));
}

RunResult runSupportScript(const std::string& script, std::vector<std::string> args) {
  RunOptions options;
  // The scripts' work is bounded by the files they read, so the guard is only for a hang: reading
  // a few MiB of YAML in pure Python ran past 120 s on a busy machine and was killed. Just under
  // ctest's 300 s, so that a script that does hang is the failure that is reported.
  options.timeoutSeconds = 280;
  options.args = std::move(args);
  // -B: the scripts import one another, and nothing compiled is left in the source tree.
  options.args.insert(options.args.begin(),
                      {"-B", std::string(ORVEL_SOURCE_DIR) + "/tests/support/" + script});
  return runProgram("/usr/bin/python3", options);
}

std::vector<std::string> yamlFilesAsJson(const std::vector<std::string>& paths, bool marked) {
  std::vector<std::string> args = paths;
  if (marked) args.insert(args.begin(), "--marked");
  const RunResult r = runSupportScript("read_yaml.py", std::move(args));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(r.out.substr(start, end - start));
  }
  EXPECT_EQ(lines.size(), paths.size()) << r.out << r.err;
  lines.resize(paths.size());
  return lines;
}

std::string yamlAsJson(const std::string& path) { return yamlFilesAsJson({path}).front() + "\n"; }

bool isInheritedSetting(const std::string& name) {
  auto startsWith = [&](std::string_view prefix) { return name.rfind(prefix, 0) == 0; };
  auto endsWith = [&](std::string_view suffix) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Proxies in either letter case, as libcurl and git read them.
  if (lower.size() > 6 && lower.compare(lower.size() - 6, 6, "_proxy") == 0) return true;
  // Vendor repository addresses: <TYPE>_REPO_HTTP_URL and <TYPE>_REPO_GIT_URL.
  if (name.find("_REPO_") != std::string::npos && endsWith("_URL")) return true;
  // The golden-file switch is a developer's deliberate choice; every other setting of ours goes.
  if (startsWith("ORVEL_")) return name != "ORVEL_UPDATE_GOLDEN";
  for (const char* prefix : {"ROS_", "GIT_", "SSH_", "XDG_", "NSS_WRAPPER_", "SSL_CERT_"}) {
    if (startsWith(prefix)) return true;
  }
  for (const char* exact :
       {"ACCESS_TOKEN", "CONFIG_PATH", "PACKAGE_PATH", "COLCON_PREFIX_PATH", "INTEGRATION_TYPE",
        "CURL_CA_BUNDLE", "CURL_HOME", "OPENSSL_CONF", "OPENSSL_MODULES"}) {
    if (name == exact) return true;
  }
  return false;
}

void clearInheritedSettings() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (isInheritedSetting(name)) names.push_back(name);
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

}  // namespace orvel::testing
