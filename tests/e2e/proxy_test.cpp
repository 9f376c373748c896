// A proxy address whose password a URL reader cannot take apart (an unencoded "#", "/", "?" or
// space ends the authority early), through the built tool: every command names the setting that
// holds it, in its text and in -json's object, prints neither the address nor its password, and
// sends nothing.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "setup_world.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/git_server.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace orvel::testing {
namespace {

constexpr const char* kSecret = "PROXY-SECRET";

// Each character that ends a URL's authority, in a password of its own.
const char* const kPasswords[] = {"Pa#ss", "Pa/ss", "Pa?ss", "Pa ss"};

std::string proxyWith(const std::string& password, int port) {
  return "http://robot:" + password + kSecret + "@127.0.0.1:" + std::to_string(port);
}

// Neither the value nor its password, whole or from where the authority ended.
void expectHidden(const RunResult& r, const std::string& value, const std::string& password) {
  for (const std::string& part : {value, password + kSecret, std::string(kSecret)}) {
    EXPECT_EQ(r.out.find(part), std::string::npos) << part << " printed:\n" << r.out;
    EXPECT_EQ(r.err.find(part), std::string::npos) << part << " printed:\n" << r.err;
  }
}

TEST(UnreadableProxy, EveryRequestNamesTheVariableAndNeverItsValue) {
  FakeHome home;
  FakeService plain;
  FakeService tls(true);
  enrol(home, plain.url());
  RefusingPort proxyPort;
  struct Case {
    std::string variable;
    const FakeService* service;  // the variable is the one its requests go through
  };
  const Case cases[] = {
      {"http_proxy", &plain},
      {"all_proxy", &plain},
      {"https_proxy", &tls},
      {"ALL_PROXY", &tls},
  };
  // Each command with its person's text and with -json.
  const std::vector<std::vector<std::string>> commands = {{"verify"},
                                                          {"init", "-pin", "1234", "-json"}};
  for (const Case& c : cases) {
    for (const char* password : kPasswords) {
      for (const auto& args : commands) {
        const std::string value = proxyWith(password, proxyPort.port());
        const bool json = args.back() == "-json";
        SCOPED_TRACE(c.variable + "=" + value + " " + args[0] + (json ? " -json" : ""));
        RunResult r =
            runOrvel(home, args, {{"ORVEL_HOST_OVERRIDE", c.service->url()}, {c.variable, value}});
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        const std::string named = "the proxy address in " + c.variable + " cannot be read";
        EXPECT_NE((r.out + r.err).find(named), std::string::npos) << r.out << r.err;
        expectHidden(r, value, password);
        if (json) {
          const auto object = nlohmann::json::parse(r.out);
          EXPECT_FALSE(object.at("ok").get<bool>());
          EXPECT_NE(object.at("error").get<std::string>().find(named), std::string::npos) << r.out;
        }
      }
    }
  }
  // Refused before any request: nothing reached either service.
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(tls.requests().empty());
}

TEST(UnreadableProxy, SetupNamesTheGitSettingAndNeverItsValue) {
  // Only libgit2 reads these two: Git's http.proxy, and the upper-case HTTP_PROXY for an http
  // repository (libcurl reads it for no request), so the service's requests go straight through
  // and the clone meets the proxy.
  RepoStore repos;
  repos.create("public/ros/orvel-agent-ros1.git");
  GitServer codeHost(repos.root(), GitServerOptions{.requireAuth = false});
  RefusingPort proxyPort;
  struct Case {
    std::string gitConfig;  // added to the user's Git configuration
    std::string variable;   // set to the proxy address, when not empty
    std::string named;
  };
  bool json = false;
  for (const char* password : kPasswords) {
    const std::string value = proxyWith(password, proxyPort.port());
    const Case cases[] = {
        {"[http]\n\tproxy = \"" + value + "\"\n", "", "the Git setting http.proxy"},
        {"[remote \"origin\"]\n\tproxy = \"" + value + "\"\n", "",
         "the Git setting remote.origin.proxy"},
        {"", "HTTP_PROXY", "HTTP_PROXY"},
    };
    for (const Case& c : cases) {
      json = !json;
      SCOPED_TRACE(c.named + " " + value + (json ? " -json" : ""));
      SetupWorld world("ROS");
      world.gitConfig("[url \"" + codeHost.url("public/") +
                      "\"]\n\tinsteadOf = https://" ORVEL_CODE_HOST "/" ORVEL_REPO_ORG
                      "/public/\n" +
                      c.gitConfig);
      std::map<std::string, std::string> env;
      if (!c.variable.empty()) env[c.variable] = value;
      RunResult r = runOrvel(world.home, world.options(json ? std::vector<std::string>{"-json"}
                                                            : std::vector<std::string>{},
                                                       env));
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      const std::string message =
          "error setting up repository - the proxy address in " + c.named + " cannot be read";
      EXPECT_NE((r.out + r.err).find(message), std::string::npos) << r.out << r.err;
      expectHidden(r, value, password);
      if (json) {
        const auto object = nlohmann::json::parse(r.out);
        EXPECT_NE(object.at("error").get<std::string>().find(message), std::string::npos) << r.out;
      }
    }
  }
  EXPECT_TRUE(codeHost.requests().empty());
}

}  // namespace
}  // namespace orvel::testing
