#pragma once
// Real Git peers for tests: bare repositories built with the git program (fixed authors, dates
// and offsets), and a smart-HTTP server on 127.0.0.1 that runs `git http-backend` as a CGI
// behind basic authentication.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tls.hpp"

namespace orvel::testing {

// The git program on the search path; throws (failing the test loudly) when it is missing.
std::string gitProgram();

// Runs git with a configuration of its own (no system or user files); throws on failure and
// returns the standard output.
std::string runGit(const std::vector<std::string>& args, const std::string& cwd,
                   const std::map<std::string, std::string>& env = {});

struct CommitSpec {
  std::string authorName = "Ada Builder";
  std::string authorEmail = "ada@example.com";
  std::string date = "2024-03-05T14:07:09+0100";  // author and committer date, with its offset
  std::string message = "Initial agent\n";        // kept verbatim
  std::string file = "README.md";
  std::string content = "agent\n";
};

// Bare repositories below one directory, each with branch main, written through a scratch clone.
class RepoStore {
 public:
  RepoStore();
  const std::string& root() const { return root_; }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  // Creates the bare repository name holding one commit; returns the commit's hash.
  std::string create(const std::string& name, const CommitSpec& commit = {});
  // Adds a commit on main; returns its hash.
  std::string commit(const std::string& name, const CommitSpec& commit);
  // Replaces the tip of main by a rewritten commit, so that earlier clones cannot fast-forward.
  std::string rewrite(const std::string& name, const CommitSpec& commit);

 private:
  std::string scratch(const std::string& name) const { return dir_.path() + "/scratch/" + name; }
  std::string record(const std::string& name, const CommitSpec& commit, bool amend);
  TempDir dir_;
  std::string root_;
};

struct GitServerOptions {
  bool requireAuth = true;
  std::string user = "orvel-cli";
  std::string password = "s3cret-token";
  std::optional<TlsIdentity> tls;  // serve HTTPS with it
  // Added to the environment of git http-backend, for example GIT_CONFIG_GLOBAL to give the
  // server a configuration (its global and system files are ignored otherwise).
  std::map<std::string, std::string> backendEnv;
};

struct SeenRequest {
  std::string method;
  std::string target;       // as on the request line
  std::string host;         // the Host header
  bool authorized = false;  // carried an Authorization header
  std::string credentials;  // its decoded "user:password" for Basic, else ""
};

// Serves the repositories below projectRoot at http://127.0.0.1:PORT/<name> (or https://).
class GitServer {
 public:
  explicit GitServer(std::string projectRoot, GitServerOptions options = {});
  ~GitServer();
  GitServer(const GitServer&) = delete;
  GitServer& operator=(const GitServer&) = delete;

  int port() const;
  // http://127.0.0.1:PORT/name, or https:// when serving TLS.
  std::string url(const std::string& name) const;
  // Answers every authenticated request below pathPrefix with status (403, 404, ...).
  void forceStatus(const std::string& pathPrefix, int status);
  // Redirects requests below pathPrefix (301) to locationPrefix followed by the rest of the target.
  void redirect(const std::string& pathPrefix, const std::string& locationPrefix);
  std::vector<SeenRequest> requests() const;

  // From now on the answers to a fetch (git-upload-pack) send their first `bytes` and hold the
  // rest until release(): a code host that stalls with the pack half sent.
  void holdPackAfter(size_t bytes);
  // Whether an answer is held within timeout.
  bool waitUntilHeld(std::chrono::milliseconds timeout) const;
  // Lets the held answers go on, and holds no more.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An HTTP proxy on 127.0.0.1 that answers CONNECT requests by tunnelling to a loopback port,
// as HTTPS traffic passes through a proxy; other destinations are refused.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  int port() const;
  std::vector<std::string> requestLines() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::testing
