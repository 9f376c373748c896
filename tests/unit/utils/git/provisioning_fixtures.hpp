#pragma once
// The peers that the provisioning tests share: a smart-HTTP server holding one vendor repository
// behind the access token, and an sshd with an agent and a known-hosts file that trusts it. The
// clone, the update and the prediction of either are tested against the same ones.

#include <gtest/gtest.h>

#include <string>

#include "git_fixture.hpp"
#include "support/git_server.hpp"
#include "support/process.hpp"
#include "support/ssh_server.hpp"

namespace orvel::testing {

inline constexpr const char* kToken = "tok-7f3a9c-secret";

// The full hash of HEAD in dir, as the git program reads it.
inline std::string headOf(const std::string& dir) {
  std::string out = runGit({"rev-parse", "HEAD"}, dir);
  return out.substr(0, out.find('\n'));
}

// keenon.git on an HTTP server that wants the token, named by KEENON_REPO_HTTP_URL; dir_ is where
// a test clones it.
class HttpProvisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    firstHash_ = store_.create("keenon.git");
    env_.set("ACCESS_TOKEN", kToken);
    env_.set("KEENON_REPO_HTTP_URL", server_.url("keenon.git"));
  }

  RepoStore store_;
  GitServer server_{store_.root(), {.requireAuth = true, .user = "orvel-cli", .password = kToken}};
  ScopedEnv env_;
  TempDir work_;
  std::string dir_ = work_ / "ws/src/keenon";
  std::string firstHash_;
};

// integrations/keenon.git over SSH, named by KEENON_REPO_GIT_URL; one sshd serves the whole suite.
class SshProvisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    hash_ = store_.create("integrations/keenon.git");
    writeText(knownHosts_, server_.knownHostsLine() + "\n");
    env_.set("SSH_AUTH_SOCK", server_.agentSocket());
    env_.set("SSH_KNOWN_HOSTS", knownHosts_);
    env_.set("ACCESS_TOKEN", "tok-ssh");
    env_.set("KEENON_REPO_GIT_URL", server_.url(store_.path("integrations/keenon.git")));
  }

  inline static SshServer* shared_ = nullptr;
  SshServer& server_ = *shared_;
  RepoStore store_;
  TempDir work_;
  ScopedEnv env_;
  std::string knownHosts_ = work_ / "known_hosts";
  std::string hash_;

 public:
  static void SetUpTestSuite() { shared_ = new SshServer; }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
};

}  // namespace orvel::testing
