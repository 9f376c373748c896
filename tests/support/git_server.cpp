/*
 * Builds Git repositories for tests and serves them over HTTP or HTTPS from inside the test
 * process. RepoStore commits in a scratch working copy and pushes to a bare repository, running
 * the git program for each step. GitServer passes a request to handle(), which records it, then
 * applies redirects, the credentials check and forced statuses in that order, and gives what
 * remains to runBackend(), which runs git http-backend as a CGI program and turns its output into
 * the response. Server threads and the test share the state under one mutex. A pack answer can be
 * stopped part way: holdPackAfter(), then the client's request, waitUntilHeld() and release().
 */
#include "support/git_server.hpp"

// The installed library is built with TLS support; its classes must be seen the same way here.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace orvel::testing {
namespace {

// Returns "" when nothing executable is found. An empty PATH entry is skipped here; it does not
// mean the current directory.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    // For the last entry end is dirs.size(), so start passes the size and the loop ends.
    start = end + 1;
  }
  return "";
}

// Collects six bits per character and emits a byte once eight are there. For "TWE=", 19 and 22
// make 1238 with 12 bits, and 1238 >> 4 is 77, 'M'; adding 4 leaves 10 bits, whose upper eight are
// 97, 'a'. A character outside the alphabet makes the whole result empty.
std::string base64Decode(const std::string& in) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const size_t index = alphabet.find(c);
    if (index == std::string::npos) return "";
    value = (value << 6) | static_cast<unsigned>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

std::string trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::string gitProgram() {
  // Looked up once per process, so a later change of PATH has no effect. A failed lookup is kept
  // too, and each call then throws.
  static const std::string git = findOnPath("git");
  if (git.empty()) throw std::runtime_error("git is not installed; scripts/deps installs it");
  return git;
}

std::string runGit(const std::vector<std::string>& args, const std::string& cwd,
                   const std::map<std::string, std::string>& env) {
  RunOptions options;
  options.args = args;
  options.cwd = cwd;
  // Keeps the machine's and the user's Git configuration out of the results, and makes git fail
  // where it would otherwise wait for a password to be typed.
  options.env = {{"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_TERMINAL_PROMPT", "0"}};
  // Applied after the defaults, so a caller can override them.
  for (const auto& [k, v] : env) options.env[k] = v;
  RunResult r = runProgram(gitProgram(), options);
  if (r.status != 0) {
    std::string line = "git";
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error(line + " failed (" + std::to_string(r.status) + "): " + r.err);
  }
  return r.out;
}

// root_ is made from dir_, so dir_ must stay declared before root_ in the class.
RepoStore::RepoStore() : root_(dir_.path() + "/repos") {
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(dir_.path() + "/scratch");
}

// The bare repository is the one to serve; the scratch one holds the working tree, with the bare
// one as its origin. Call this before commit() or rewrite() for the same name, since both need
// that scratch copy.
std::string RepoStore::create(const std::string& name, const CommitSpec& commit) {
  runGit({"init", "-q", "--bare", "-b", "main", path(name)}, root_);
  runGit({"init", "-q", "-b", "main", scratch(name)}, dir_.path());
  runGit({"remote", "add", "origin", path(name)}, scratch(name));
  return record(name, commit, false);
}

// Content equal to what is already committed leaves git nothing to commit: it exits with an error
// and runGit() throws.
std::string RepoStore::commit(const std::string& name, const CommitSpec& commit) {
  return record(name, commit, false);
}

// Replaces the branch tip instead of adding to it, so the served history no longer contains the
// commit that was there.
std::string RepoStore::rewrite(const std::string& name, const CommitSpec& commit) {
  return record(name, commit, true);
}

std::string RepoStore::record(const std::string& name, const CommitSpec& commit, bool amend) {
  const std::string work = scratch(name);
  std::filesystem::create_directories(
      std::filesystem::path(work + "/" + commit.file).parent_path());
  writeText(work + "/" + commit.file, commit.content);
  writeText(dir_.path() + "/message", commit.message);
  // Git refuses to commit without an identity, and runGit() shuts out the configuration that would
  // supply one, so it comes through the environment.
  const std::map<std::string, std::string> who = {{"GIT_AUTHOR_NAME", commit.authorName},
                                                  {"GIT_AUTHOR_EMAIL", commit.authorEmail},
                                                  {"GIT_AUTHOR_DATE", commit.date},
                                                  {"GIT_COMMITTER_NAME", commit.authorName},
                                                  {"GIT_COMMITTER_EMAIL", commit.authorEmail},
                                                  {"GIT_COMMITTER_DATE", commit.date}};
  runGit({"add", "--", commit.file}, work);
  // The message goes through a file with verbatim cleanup, so blank lines, trailing spaces and
  // lines starting with "#" survive, and an empty message is accepted.
  std::vector<std::string> args = {"commit",
                                   "-q",
                                   "--cleanup=verbatim",
                                   "--allow-empty-message",
                                   "-F",
                                   dir_.path() + "/message"};
  if (amend) args.push_back("--amend");
  runGit(args, work, who);
  // An amended commit does not descend from the one pushed before, so a push without -f would be
  // rejected.
  runGit({"push", "-q", "-f", "origin", "HEAD:main"}, work);
  return trim(runGit({"rev-parse", "HEAD"}, work));
}

// mutex guards seen, forced, redirects and the three hold fields. projectRoot, options, tls and
// port are set before the server thread starts, so handlers read them without it.
struct GitServer::Impl {
  std::string projectRoot;
  GitServerOptions options;
  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::vector<SeenRequest> seen;
  std::map<std::string, int> forced;
  std::map<std::string, std::string> redirects;
  std::optional<size_t> holdAfter;
  int held = 0;
  bool released = false;
  mutable std::condition_variable holding;

  ~Impl() {
    // Must come before stop(): a handler waiting in holdAnswer() would otherwise keep the server's
    // threads from finishing, and the join would not return.
    release();
    server->stop();
    if (thread.joinable()) thread.join();
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      // Later packs go out whole until holdPackAfter() is called again; released frees the answers
      // already waiting.
      holdAfter.reset();
      released = true;
    }
    holding.notify_all();
  }
  // The answer with everything after its first `first` bytes held until release().
  void holdAnswer(std::string body, size_t first, const std::string& contentType,
                  httplib::Response& res);
  void handle(const httplib::Request& req, httplib::Response& res);
  void runBackend(const httplib::Request& req, const std::string& path, const std::string& query,
                  httplib::Response& res);
};

void GitServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  SeenRequest seenRequest{req.method, req.target, req.get_header_value("Host"),
                          req.has_header("Authorization"), ""};
  const std::string authorization = req.get_header_value("Authorization");
  if (authorization.rfind("Basic ", 0) == 0) {
    seenRequest.credentials = base64Decode(trim(authorization.substr(6)));
  }
  {
    std::lock_guard lock(mutex);
    // Recorded before any refusal, so requests() also shows those answered with 301, 401 or a
    // forced status.
    seen.push_back(seenRequest);
  }

  const std::string target = req.target;
  const size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  const std::string query = question == std::string::npos ? "" : target.substr(question + 1);

  {
    std::lock_guard lock(mutex);
    // Matched against the target with its query, and the rest is carried over: with "/old" sent to
    // "/new", "/old/info/refs?service=x" goes to "/new/info/refs?service=x". The map is sorted, so
    // of two matching prefixes the shorter wins.
    for (const auto& [prefix, location] : redirects) {
      if (target.rfind(prefix, 0) == 0) {
        res.status = 301;
        res.set_header("Location", location + target.substr(prefix.size()));
        return;
      }
    }
  }
  // Comes before the forced statuses, so a client without the right credentials sees 401 even on a
  // path with a forced status.
  if (options.requireAuth && seenRequest.credentials != options.user + ":" + options.password) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
    res.set_content("authentication required\n", "text/plain");
    return;
  }
  {
    std::lock_guard lock(mutex);
    for (const auto& [prefix, status] : forced) {
      if (path.rfind(prefix, 0) == 0) {
        res.status = status;
        res.set_content("refused by the test\n", "text/plain");
        return;
      }
    }
  }
  runBackend(req, path, query, res);
}

void GitServer::Impl::runBackend(const httplib::Request& req, const std::string& path,
                                 const std::string& query, httplib::Response& res) {
  RunOptions run;
  run.args = {"http-backend"};
  run.input = req.body;
  // http-backend finds the repository by joining GIT_PROJECT_ROOT and PATH_INFO.
  // GIT_HTTP_EXPORT_ALL serves repositories that have no export marker file, and a non-empty
  // REMOTE_USER is what makes it accept pushes by default.
  run.env = {{"GIT_PROJECT_ROOT", projectRoot},
             {"GIT_HTTP_EXPORT_ALL", "1"},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_CONFIG_GLOBAL", "/dev/null"},
             {"REQUEST_METHOD", req.method},
             {"PATH_INFO", path},
             {"QUERY_STRING", query},
             {"CONTENT_TYPE", req.get_header_value("Content-Type")},
             {"CONTENT_LENGTH", std::to_string(req.body.size())},
             {"REMOTE_ADDR", "127.0.0.1"},
             {"REMOTE_USER", options.requireAuth ? options.user : ""}};
  // Carries the protocol version the client asked for; without it the backend would not know of
  // the request for a newer one.
  if (req.has_header("Git-Protocol"))
    run.env["HTTP_GIT_PROTOCOL"] = req.get_header_value("Git-Protocol");
  for (const auto& [name, value] : options.backendEnv) run.env[name] = value;
  RunResult r = runProgram(gitProgram(), run);
  // A failed run that still wrote something goes on to the parser, as its output may be a complete
  // CGI answer with an error status.
  if (r.status != 0 && r.out.empty()) {
    res.status = 500;
    res.set_content("http-backend failed: " + r.err, "text/plain");
    return;
  }
  // CGI answer: header lines, an empty line, the body.
  size_t headerEnd = r.out.find("\r\n\r\n");
  size_t bodyStart = headerEnd + 4;
  // Falls back to bare newlines. bodyStart means nothing while headerEnd is npos, and the check
  // below returns before it is used in that case.
  if (headerEnd == std::string::npos) {
    headerEnd = r.out.find("\n\n");
    bodyStart = headerEnd + 2;
  }
  if (headerEnd == std::string::npos) {
    res.status = 502;
    res.set_content("malformed CGI answer", "text/plain");
    return;
  }
  std::string contentType = "application/octet-stream";
  // A CGI answer without a Status line means 200. For "Status: 404 Not Found", atoi reads 404 and
  // ignores the words.
  res.status = 200;
  size_t start = 0;
  const std::string headers = r.out.substr(0, headerEnd);
  while (start < headers.size()) {
    size_t end = headers.find('\n', start);
    if (end == std::string::npos) end = headers.size();
    const std::string line = trim(headers.substr(start, end - start));
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = trim(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "Status") == 0) {
      res.status = std::atoi(value.c_str());
    } else if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      contentType = value;
    } else {
      res.set_header(name.c_str(), value);
    }
  }
  std::optional<size_t> hold;
  {
    std::lock_guard lock(mutex);
    // Only the POST to git-upload-pack can be held; the GET that lists the refs goes through, so a
    // client gets as far as asking for objects.
    if (req.method == "POST" && path.ends_with("/git-upload-pack")) hold = holdAfter;
  }
  if (hold) {
    holdAnswer(r.out.substr(bodyStart), *hold, contentType, res);
    return;
  }
  res.set_content(r.out.substr(bodyStart), contentType.c_str());
}

void GitServer::Impl::holdAnswer(std::string body, size_t first, const std::string& contentType,
                                 httplib::Response& res) {
  // The library calls the provider after this function has returned, so the lambda shares
  // ownership of the body.
  auto shared = std::make_shared<const std::string>(std::move(body));
  // A hold point past the end is cut to the body's size; the provider then never reaches the wait.
  first = std::min(first, shared->size());
  res.set_content_provider(
      shared->size(), contentType,
      [this, shared, first](size_t offset, size_t length, httplib::DataSink& sink) {
        // With 1000 bytes and first at 300, the call at offset 0 sends 300; the next one, at
        // offset 300, waits below and then sends the other 700.
        if (offset < first)
          return sink.write(shared->data() + offset, std::min(length, first - offset));
        std::unique_lock lock(mutex);
        if (!released) {
          ++held;
          holding.notify_all();
          // Waiting gives up the mutex, so other requests and release() can go on meanwhile.
          holding.wait(lock, [this] { return released; });
        }
        // Unlocked before writing, so that a slow client does not block whatever else needs the
        // mutex.
        lock.unlock();
        return sink.write(shared->data() + offset, length);
      });
}

GitServer::GitServer(std::string projectRoot, GitServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  // git-http-backend lies in Git's own program directory, often not on PATH. Checking here makes a
  // missing one fail the constructor, not each request with a 500.
  const std::string backend = trim(runGit({"--exec-path"}, "/")) + "/git-http-backend";
  if (::access(backend.c_str(), X_OK) != 0) {
    throw std::runtime_error("git http-backend is missing (" + backend +
                             "); scripts/deps installs it");
  }
  impl_->projectRoot = std::move(projectRoot);
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->options.tls->certificate.c_str(),
                                                         impl_->options.tls->key.c_str());
    impl_->tls = true;
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("the Git server cannot be set up");
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  // Bound before the thread starts, so the port is known, and port() and url() are valid, as soon
  // as the constructor returns.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("the Git server cannot bind to 127.0.0.1");
  impl_->thread = std::thread([impl = impl_.get()] { impl->server->listen_after_bind(); });
  // stop() has no effect on a server that is not yet listening, so the constructor waits for that,
  // for about ten seconds at most.
  for (int waited = 0; !impl_->server->is_running(); waited += 5) {
    if (waited > 10000) throw std::runtime_error("the Git server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

GitServer::~GitServer() = default;

int GitServer::port() const { return impl_->port; }

std::string GitServer::url(const std::string& name) const {
  return (impl_->tls ? "https" : "http") + std::string("://127.0.0.1:") +
         std::to_string(impl_->port) + "/" + name;
}

// The prefix is compared with the path without its query, and a second call for the same prefix
// replaces the status.
void GitServer::forceStatus(const std::string& pathPrefix, int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->forced[pathPrefix] = status;
}

void GitServer::redirect(const std::string& pathPrefix, const std::string& locationPrefix) {
  std::lock_guard lock(impl_->mutex);
  impl_->redirects[pathPrefix] = locationPrefix;
}

std::vector<SeenRequest> GitServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

// Zero holds the body from its first byte. Clearing released arms the hold again after an earlier
// release().
void GitServer::holdPackAfter(size_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->holdAfter = bytes;
  impl_->released = false;
}

// Returns false on timeout. held is never lowered, so once an answer has been held, later calls
// return true at once.
bool GitServer::waitUntilHeld(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->holding.wait_for(lock, timeout, [this] { return impl_->held > 0; });
}

void GitServer::release() { impl_->release(); }

}  // namespace orvel::testing
