// setup end to end, how it reaches its peers: TLS verification skipped and the log chosen on the
// command line, and SSH host keys checked against the home's known_hosts file.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "models/envelope.hpp"
#include "setup_fixture.hpp"
#include "support/ssh_server.hpp"

namespace orvel::testing {
namespace {

TEST_F(Setup, SkipTlsAndLogFromTheCommandLine) {
  FakeService tls(/*https=*/true);
  enrol(home, tls.url(), {.token = kSetupToken});
  auto key = models::parsePublicKeyPem(testKeys().publicPem);
  tls.on("GET", "/r/setup/", Scripted{.body = *models::encryptEnvelope(*key, fleetJson("ROS"))});
  tls.on("POST", "/r/setup/", Scripted{.status = 400, .body = "fleet unknown here"});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // in this order; the last one is the last line printed
    int posts;
  };
  const Case cases[] = {
      {{}, {"error retrieving configuration - Get \"" + tls.url() + "/r/setup/\": "}, 0},
      {{"-skip_tls"},
       {"skipping TLS\n========== CONFIG FROM BACKEND", "========== CONFIG WRITTEN",
        "skipping TLS\nerror sending configuration to Orvel FMS - got a 400 Bad Request "
        "response\n"},
       1},
      {{"-skip_tls", "-log"},
       {"skipping TLS\n========== CONFIG FROM BACKEND", "========== CONFIG WRITTEN",
        "skipping TLS\nfleet unknown here\nerror sending configuration to Orvel FMS - got a 400 "
        "Bad Request response\n"},
       1},
  };
  int postsSoFar = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = setup(c.args);
    EXPECT_EQ(r.status, 255);
    size_t at = 0;
    for (const auto& line : c.lines) {
      const size_t found = r.out.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.out;
      at = found + line.size();
    }
    if (c.lines.back().back() == '\n') {
      EXPECT_EQ(at, r.out.size()) << r.out;
    } else {
      EXPECT_EQ(r.out.find('\n', at), r.out.size() - 1) << r.out;
    }
    int posted = 0;
    for (const auto& req : tls.requests()) posted += req.method == "POST";
    EXPECT_EQ(posted - postsSoFar, c.posts);
    postsSoFar = posted;
  }
}

// With SSH_KNOWN_HOSTS unset, host keys are checked against ~/.ssh/known_hosts of the user
// database's home (and the system file, which names no test server).
TEST_F(Setup, OverSshTheHomeKnownHostsFileDecides) {
  SshServer ssh;
  repos.create("integrations/keenon.git", {.content = "keenon agent\n"});
  struct Case {
    std::string name;
    std::optional<std::string> knownHosts;  // ~/.ssh/known_hosts; nullopt: none
    std::string last;                       // the last line printed; a prefix when it ends in " "
  };
  const std::string host = "[127.0.0.1]:" + std::to_string(ssh.port());
  const Case cases[] = {
      {"entry for the server", ssh.knownHostsLine() + "\n", "========== SETUP END ==========\n"},
      {"no file", std::nullopt,
       "error setting up repository - host key verification failed: " + host +
           " is not a known host\n"},
      {"another key for the server", ssh.otherKnownHostsLine() + "\n",
       "error setting up repository - host key verification failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(workspace());
    std::filesystem::create_directories(workspace());
    std::filesystem::remove_all(home.home() + "/.ssh");
    if (c.knownHosts) {
      std::filesystem::create_directories(home.home() + "/.ssh");
      writeText(home.home() + "/.ssh/known_hosts", *c.knownHosts);
    }
    enrolWith("");
    serveFleet(fleetJson("KEENON"));
    RunResult r = setup({"-http=false"},
                        {{"KEENON_REPO_GIT_URL", ssh.url(repos.path("integrations/keenon.git"))},
                         {"SSH_AUTH_SOCK", ssh.agentSocket()}});
    const std::string last = lastLine(r.out);
    if (c.last.back() == '\n') {
      EXPECT_EQ(last, c.last) << r.out << ssh.log();
    } else {
      EXPECT_EQ(last.rfind(c.last, 0), 0u) << r.out;
    }
    EXPECT_EQ(r.status, c.knownHosts == ssh.knownHostsLine() + "\n" ? 0 : 255);
    EXPECT_EQ(fileExists(workspace() + "/keenon/README.md"), r.status == 0);
  }
}

}  // namespace
}  // namespace orvel::testing
