// Which proxy libgit2 takes for a transfer of origin: found the way it finds it, so that the
// address is read by our reader before libgit2 quotes it.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "utils/git/proxy.hpp"

namespace orvel::utils::git {
namespace {

// Runs a table of remote addresses, Git settings and environment variables through proxyFor and
// compares the name of the setting it picks. The two lookups handed to it read the row's own maps,
// so the machine's Git configuration and environment take no part through them. Several rows set
// two candidates at once to fix the order between them: remote.origin.proxy and a setting for the
// address both win over http.proxy, and configuration wins over the environment.
TEST(ProxyFor, TakesTheSettingLibgit2Takes) {
  struct Case {
    std::string name;
    std::string url;
    std::map<std::string, std::string> config;
    std::map<std::string, std::string> env;
    std::string chosen;  // the setting's name as messages give it; "" for none
  };
  const std::string repo = "https://code.example/org/agent.git";
  const Case cases[] = {
      {"none", repo, {}, {}, ""},
      {"http.proxy", repo, {{"http.proxy", "http://p:1"}}, {}, "the Git setting http.proxy"},
      {"the remote's own first",
       repo,
       {{"http.proxy", "http://p:1"}, {"remote.origin.proxy", "http://q:1"}},
       {},
       "the Git setting remote.origin.proxy"},
      {"for the address before http.proxy",
       repo,
       {{"http.proxy", "http://p:1"}, {"http.https://code.example/org/.proxy", "http://q:1"}},
       {},
       "the Git setting http.https://code.example/org/.proxy"},
      {"the host alone",
       repo,
       {{"http.https://code.example.proxy", "http://q:1"}},
       {},
       "the Git setting http.https://code.example.proxy"},
      {"another host's is not taken",
       repo,
       {{"http.https://other.example/.proxy", "http://q:1"}},
       {},
       ""},
      {"another host's, credentials in its name",
       repo,
       {{"http.https://u:pw@other.example/.proxy", "http://q:1"}, {"http.proxy", "http://p:1"}},
       {},
       "the Git setting http.proxy"},
      {"configuration before the environment",
       repo,
       {{"http.proxy", "http://p:1"}},
       {{"https_proxy", "http://q:1"}},
       "the Git setting http.proxy"},
      {"https_proxy", repo, {}, {{"https_proxy", "http://q:1"}}, "https_proxy"},
      {"HTTPS_PROXY", repo, {}, {{"HTTPS_PROXY", "http://q:1"}}, "HTTPS_PROXY"},
      {"upper-case HTTP_PROXY for http",
       "http://127.0.0.1:8080/agent.git",
       {},
       {{"HTTP_PROXY", "http://q:1"}},
       "HTTP_PROXY"},
      {"no all_proxy", repo, {}, {{"all_proxy", "http://q:1"}}, ""},
      {"the other scheme's variable", repo, {}, {{"http_proxy", "http://q:1"}}, ""},
      {"no_proxy", repo, {}, {{"https_proxy", "http://q:1"}, {"no_proxy", "code.example"}}, ""},
      {"no proxy over SSH",
       "git@code.example:org/agent.git",
       {{"http.proxy", "http://p:1"}},
       {{"https_proxy", "http://q:1"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.config.find(name);
      if (it == c.config.end()) return std::nullopt;
      return it->second;
    };
    // The pointer belongs to a string in the row's map, which outlives the call; a variable the
    // row leaves out reads as nullptr, as with getenv.
    const auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    const auto chosen = proxyFor(c.url, config, env);
    // No proxy compares as "", so a failing row shows the name of the setting wrongly taken. The
    // proxy's address is not compared.
    EXPECT_EQ(chosen ? chosen->name : "", c.chosen);
  }
}

}  // namespace
}  // namespace orvel::utils::git
