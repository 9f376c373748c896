// Which repository an integration type gets, and where an address variable replaces it.

#include "models/repositories.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/process_state.hpp"

namespace orvel::testing {
namespace {

const std::string kHost = ORVEL_CODE_HOST;
const std::string kOrg = ORVEL_REPO_ORG;

std::string https(const std::string& path) { return "https://" + kHost + "/" + kOrg + "/" + path; }
std::string ssh(const std::string& path) { return "git@" + kHost + ":" + kOrg + "/" + path; }

struct UrlCase {
  std::string type;
  std::string version;
  bool http;
  std::map<std::string, std::string> env;
  std::string expected;
};

TEST(GetGitRepoURL, ChoosesRepositoryFormAndAddressVariable) {
  const std::string ros1 = "public/ros/orvel-agent-ros1.git";
  const std::string ros2 = "public/ros2/orvel-agent-ros2.git";
  const std::vector<UrlCase> cases = {
      {"MIR", "1", true, {}, https("integrations/mir.git")},
      {"MIR", "2", false, {}, ssh("integrations/mir.git")},
      {"Wewo", "", true, {}, https("integrations/wewo.git")},
      {"Youibot", "", false, {}, ssh("integrations/youibot.git")},
      {"NOOVELIA", "", true, {}, https("integrations/noovelia.git")},
      {"ROBOLIGENT", "", true, {}, https("integrations/roboligent.git")},
      {"KEENON", "", false, {}, ssh("integrations/keenon.git")},
      {"EP_EQUIPMENT", "", true, {}, https("integrations/ep-equipment.git")},
      {"OTTO", "", true, {}, https("integrations/otto.git")},
      // Everything else is a plain ROS robot; only a version of exactly "2" means ROS 2.
      {"ROS", "2", true, {}, https(ros2)},
      {"ROS", "1", false, {}, ssh(ros1)},
      {"ROS", "", true, {}, https(ros1)},
      {"ROS", "2 ", true, {}, https(ros1)},
      {"", "2", false, {}, ssh(ros2)},
      {"mir", "1", true, {}, https(ros1)},
      {"mir", "2", true, {}, https(ros2)},
      {"Otto", "1", true, {}, https(ros1)},
      {"VDA5050", "1", true, {}, https(ros1)},
      // An address variable replaces the address of its own form only.
      {"KEENON",
       "1",
       true,
       {{"KEENON_REPO_HTTP_URL", "http://mirror/k.git"}},
       "http://mirror/k.git"},
      {"KEENON",
       "1",
       false,
       {{"KEENON_REPO_HTTP_URL", "http://mirror/k.git"}},
       ssh("integrations/keenon.git")},
      {"KEENON", "1", false, {{"KEENON_REPO_GIT_URL", "ssh://m/k.git"}}, "ssh://m/k.git"},
      {"KEENON",
       "1",
       true,
       {{"KEENON_REPO_GIT_URL", "ssh://m/k.git"}},
       https("integrations/keenon.git")},
      {"KEENON", "1", true, {{"KEENON_REPO_HTTP_URL", ""}}, https("integrations/keenon.git")},
      {"NOOVELIA", "", true, {{"NOOVELIA_REPO_HTTP_URL", "n-http"}}, "n-http"},
      {"NOOVELIA", "", false, {{"NOOVELIA_REPO_GIT_URL", "n-git"}}, "n-git"},
      {"ROBOLIGENT", "", true, {{"ROBOLIGENT_REPO_HTTP_URL", "r-http"}}, "r-http"},
      {"ROBOLIGENT", "", false, {{"ROBOLIGENT_REPO_GIT_URL", "r-git"}}, "r-git"},
      {"EP_EQUIPMENT", "", true, {{"EP_EQUIPMENT_REPO_HTTP_URL", "e-http"}}, "e-http"},
      {"EP_EQUIPMENT", "", false, {{"EP_EQUIPMENT_REPO_GIT_URL", "e-git"}}, "e-git"},
      {"OTTO", "", true, {{"OTTO_REPO_HTTP_URL", "o-http"}}, "o-http"},
      {"OTTO", "", false, {{"OTTO_REPO_GIT_URL", "o-git"}}, "o-git"},
      // Types without a variable ignore the others' variables.
      {"MIR",
       "",
       true,
       {{"KEENON_REPO_HTTP_URL", "k"}, {"OTTO_REPO_HTTP_URL", "o"}},
       https("integrations/mir.git")},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(models::GetGitRepoURL(c.type, c.version, c.http), c.expected)
        << "type " << c.type << " version " << c.version << " http " << c.http;
  }
}

}  // namespace
}  // namespace orvel::testing
