// A developer runs the tests from a shell that exports proxies, a token, vendor repository
// addresses, a service override, SSH and ROS settings. Here those values are set in the test
// process itself, each pointing at something that records being used: the tool must never see
// them. It gets only what a test hands it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "models/envelope.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/git_server.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/process_state.hpp"
#include "support/ssh_server.hpp"

namespace orvel::testing {
namespace {

const char* const kVendors[] = {"NOOVELIA", "ROBOLIGENT", "KEENON", "EP_EQUIPMENT", "OTTO"};

class PoisonedEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Git configuration that would send every clone of the code host to the poisoned server,
    // where HOME or XDG_CONFIG_HOME would lead.
    const std::string rewrite = "[url \"" + poisonGit.url("") +
                                "\"]\n\tinsteadOf = https://" ORVEL_CODE_HOST "/" ORVEL_REPO_ORG
                                "/\n";
    writeText(poisonDir.path() + "/.gitconfig", rewrite);
    std::filesystem::create_directories(poisonDir.path() + "/git");
    writeText(poisonDir.path() + "/git/config", rewrite);
    writeText(poisonDir.path() + "/known_hosts", "");
    std::filesystem::create_directories(poisonDir.path() + "/ws/src");

    const std::string trap = poison.url();
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                             "all_proxy", "ORVEL_HOST_OVERRIDE"}) {
      variables.set(name, trap);
    }
    variables.set("no_proxy", "poisoned.invalid");
    variables.set("NO_PROXY", "poisoned.invalid");
    variables.set("ORVEL_CONNECT_TIMEOUT", "1");
    variables.set("ORVEL_STALL_TIMEOUT", "1");
    variables.set("ACCESS_TOKEN", "POISONED-TOKEN");
    for (const char* vendor : kVendors) {
      variables.set(std::string(vendor) + "_REPO_HTTP_URL", poisonGit.url("integrations/otto.git"));
      variables.set(std::string(vendor) + "_REPO_GIT_URL", poisonGit.url("integrations/otto.git"));
    }
    variables.set("SSH_AUTH_SOCK", poisonDir.path() + "/no-agent.sock");
    variables.set("SSH_KNOWN_HOSTS", poisonDir.path() + "/known_hosts");
    variables.set("HOME", poisonDir.path());
    variables.set("XDG_CONFIG_HOME", poisonDir.path());
    variables.set("PACKAGE_PATH", poisonDir.path() + "/ws/src");
    variables.set("ROS_PACKAGE_PATH", poisonDir.path() + "/ws/src");
    variables.set("COLCON_PREFIX_PATH", poisonDir.path() + "/ws/install");
    variables.set("ROS_VERSION", "2");
    variables.set("ROS_DISTRO", "poisoned");
    variables.set("ROS_MASTER_URI", trap);
    variables.set("CONFIG_PATH", "poisoned-config");
    variables.set("INTEGRATION_TYPE", "OTTO");
    variables.set("GIT_SSL_NO_VERIFY", "1");
    variables.set("GIT_DIR", poisonDir.path());
    variables.set("SSL_CERT_FILE", poisonDir.path() + "/none.pem");

    // The public agents are served without credentials, the vendor ones with them.
    const std::string codeHost = "https://" ORVEL_CODE_HOST "/" ORVEL_REPO_ORG "/";
    writeText(home.home() + "/.gitconfig",
              "[url \"" + publicGit.url("public/") + "\"]\n\tinsteadOf = " + codeHost +
                  "public/\n[url \"" + git.url("integrations/") + "\"]\n\tinsteadOf = " + codeHost +
                  "integrations/\n");
    std::filesystem::create_directories(workspace());
  }

  void TearDown() override {
    EXPECT_TRUE(poison.requests().empty()) << "a request reached a poisoned address";
    EXPECT_TRUE(poisonGit.requests().empty()) << "a clone reached a poisoned repository";
  }

  void serveFleet(const std::string& type) {
    enrol(home, service.url(), {.token = "SETUP-TOKEN"});
    auto key = models::parsePublicKeyPem(testKeys().publicPem);
    const std::string fleet =
        R"({"uuid":"fleet-1","fleet":"fleet-a","vehicles":[{"uuid":"r1","token":"t"}],)"
        R"("integration_type":")" +
        type + "\"}";
    service.on("GET", "/r/setup/", Scripted{.body = *models::encryptEnvelope(*key, fleet)});
    service.on("POST", "/r/setup/", Scripted{.body = "ok"});
  }

  std::string workspace() const { return work.path() + "/ws"; }

  FakeService poison;
  // Serves nothing: it only records the requests that reach it.
  TempDir poisonRepos;
  GitServer poisonGit{poisonRepos.path(), {.requireAuth = false}};
  TempDir poisonDir;
  ScopedEnv variables;

  FakeHome home;
  FakeService service;
  RepoStore repos;
  GitServer publicGit{repos.root(), {.requireAuth = false}};
  GitServer git{repos.root(), {.password = "GOOD-TOKEN"}};
  TempDir work;
};

TEST_F(PoisonedEnvironment, TheToolGetsOnlyWhatTheTestGives) {
  // The environment of a tool run, as a program started the same way prints it.
  RunOptions options;
  options.env = orvelEnvironment(home, {{"ACCESS_TOKEN", "GIVEN"}});
  const RunResult env = runProgram("/usr/bin/env", options);
  ASSERT_EQ(env.status, 0) << env.err;
  std::set<std::string> names;
  for (size_t start = 0; start < env.out.size();) {
    const size_t end = env.out.find('\n', start);
    const std::string line = env.out.substr(start, end - start);
    names.insert(line.substr(0, line.find('=')));
    start = end == std::string::npos ? env.out.size() : end + 1;
  }
  EXPECT_EQ(names, (std::set<std::string>{"ACCESS_TOKEN", "ASAN_OPTIONS", "HOME", "LD_PRELOAD",
                                          "NSS_WRAPPER_GROUP", "NSS_WRAPPER_PASSWD", "PATH"}))
      << env.out;
  EXPECT_NE(("\n" + env.out).find("\nACCESS_TOKEN=GIVEN\n"), std::string::npos) << env.out;
  EXPECT_NE(("\n" + env.out).find("\nHOME=" + home.home() + "\n"), std::string::npos) << env.out;
}

TEST_F(PoisonedEnvironment, CommandsReachOnlyTheServiceTheTestNames) {
  service.on("GET", "/orvel/help.cli/", Scripted{.body = R"({"Value":"the real help"})"});
  RunResult help = runOrvel(home, {"help"}, {{"ORVEL_HOST_OVERRIDE", service.url()}});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "the real help\n");

  // A stall of two seconds passes the default limit of a minute, not the poisoned one second.
  enrol(home, service.url());
  TempDir maps;
  std::filesystem::create_directories(maps.path() + "/maps");
  writeText(maps.path() + "/orvel.yaml", "fleet: demo\n");
  auto key = models::parsePublicKeyPem(testKeys().publicPem);
  service.on("GET", "/t/details/",
             Scripted{.body = *models::encryptEnvelope(
                          *key, R"({"image_dir":"maps/","origin":["1","2"],"version":"3"})")});
  service.on("GET", "/t/gen.pgm", Scripted{.body = "P5\n1 1\n255\n\x01", .stallMs = 2000});
  RunOptions down;
  down.args = {"maps", "-mode=down", "-path=orvel.yaml"};
  down.cwd = maps.path();
  RunResult r = runOrvel(home, down);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readText(maps.path() + "/maps/orvel_map_gen.pgm"), "P5\n1 1\n255\n\x01");
}

TEST_F(PoisonedEnvironment, SetupUsesTheGivenWorkspaceTokenAndGitConfiguration) {
  repos.create("public/ros/orvel-agent-ros1.git");
  repos.create("integrations/otto.git");
  // A fleet without a type: the poisoned INTEGRATION_TYPE would make it OTTO, the poisoned
  // ROS_VERSION a ROS 2 robot, the poisoned CONFIG_PATH another directory.
  serveFleet("");
  RunOptions options;
  options.args = {"setup"};
  options.env = {{"PACKAGE_PATH", workspace()}};
  options.cwd = work.path();
  RunResult r = runOrvel(home, options);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string pkg = workspace() + "/orvel-agent";
  for (const std::string& line :
       std::vector<std::string>{"ROS Version: \"\"\n", "WorkDir: \"" + workspace() + "\"\n",
                                "Integration Type: \n", "Repositary cloned to " + pkg + "\n",
                                "Custom CONFIG_PATH: \n", "========== SETUP END ==========\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " missing:\n" << r.out;
  }
  EXPECT_EQ(readText(pkg + "/README.md"), "agent\n");
  EXPECT_TRUE(fileExists(work.path() + "/config.yaml"));

  // A vendor repository: the token the test gives is the one the code host sees.
  std::filesystem::remove_all(workspace());
  std::filesystem::create_directories(workspace());
  serveFleet("OTTO");
  options.env["ACCESS_TOKEN"] = "GOOD-TOKEN";
  r = runOrvel(home, options);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readText(workspace() + "/otto/README.md"), "agent\n");
  bool authorized = false;
  for (const auto& request : git.requests()) {
    if (!request.authorized) continue;
    authorized = true;
    EXPECT_EQ(request.credentials, "orvel-cli:GOOD-TOKEN");
  }
  EXPECT_TRUE(authorized);
}

TEST_F(PoisonedEnvironment, SetupOverSshUsesTheGivenAgentAndTheHomeKnownHosts) {
  SshServer ssh;
  repos.create("integrations/keenon.git");
  std::filesystem::create_directories(home.home() + "/.ssh");
  writeText(home.home() + "/.ssh/known_hosts", ssh.knownHostsLine() + "\n");
  serveFleet("KEENON");
  RunOptions options;
  options.args = {"setup", "-http=false"};
  options.env = {{"PACKAGE_PATH", workspace()},
                 {"KEENON_REPO_GIT_URL", ssh.url(repos.path("integrations/keenon.git"))},
                 {"SSH_AUTH_SOCK", ssh.agentSocket()}};
  options.cwd = work.path();
  RunResult r = runOrvel(home, options);
  ASSERT_EQ(r.status, 0) << r.out << ssh.log();
  EXPECT_EQ(readText(workspace() + "/keenon/README.md"), "agent\n");
}

// The held ports that tests use for a peer that is down or silent: each has a port of its own
// that the system chose, one refuses connections, the other takes them and says nothing.
TEST(HeldPorts, RefusingRefusesAndSilentTakesConnectionsWithoutAnswer) {
  const RefusingPort refusing;
  const SilentPort silent;
  EXPECT_GT(refusing.port(), 0);
  EXPECT_GT(silent.port(), 0);
  EXPECT_NE(refusing.port(), silent.port());
  EXPECT_EQ(refusing.url(), "http://127.0.0.1:" + std::to_string(refusing.port()));
  auto connectTo = [](int port, int& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    error = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    return fd;
  };
  int error = 0;
  const int refused = connectTo(refusing.port(), error);
  EXPECT_EQ(error, ECONNREFUSED);
  ::close(refused);
  const int taken = connectTo(silent.port(), error);
  EXPECT_EQ(error, 0);
  char byte = 0;
  EXPECT_EQ(::recv(taken, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(taken);
}

}  // namespace
}  // namespace orvel::testing
