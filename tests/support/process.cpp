#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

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

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

RunResult runProgram(const std::string& program, const RunOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : options.unsetEnv) envMap.erase(name);
  for (const auto& [k, v] : options.env) envMap[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : envMap) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::setpgid(0, 0);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::signal(SIGPIPE, SIG_IGN);
  std::string input = options.input;
  size_t written = 0;
  if (input.empty()) {
    ::close(inPipe[1]);
    inPipe[1] = -1;
  } else {
    ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  }
  RunResult result;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  int outFd = outPipe[0], errFd = errPipe[0];
  char buf[65536];
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inPipe[1] >= 0) fds[n++] = {inPipe[1], POLLOUT, 0};
    int rc = ::poll(fds, n, 200);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      break;
    }
    if (rc <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inPipe[1]) {
        ssize_t w = ::write(inPipe[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) {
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
  int status = 0;
  ::waitpid(pid, &status, 0);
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
          {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"}};
}

RunResult runOrvel(const FakeHome& home, std::vector<std::string> args,
                   std::map<std::string, std::string> env, std::string input) {
  RunOptions options;
  options.args = std::move(args);
  options.env = home.env();
  for (auto& [k, v] : env) options.env[k] = v;
  options.input = std::move(input);
  options.unsetEnv = {"ORVEL_HOST_OVERRIDE", "http_proxy", "https_proxy", "HTTP_PROXY",
                      "HTTPS_PROXY",         "ALL_PROXY",  "all_proxy"};
  return runProgram(ORVEL_BINARY, options);
}

}  // namespace orvel::testing
