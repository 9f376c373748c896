/*
 * Works out the clone address of the agent repository for an integration type. A fixed table maps
 * vendor types to repository paths, and some rows also name two environment variables, one per
 * address form, whose value can stand in for the built address. Types outside the table fall back
 * to one of two public agents, chosen by version. Nothing is cached, so the environment is read
 * again on each call that reaches a row with variables.
 */
#include "models/repositories.hpp"

#include <array>
#include <cstdlib>

namespace orvel::models {
namespace {

struct RepositoryRow {
  std::string_view integrationType;
  std::string_view path;
  const char* httpVariable;  // nullptr: the address is always built
  const char* sshVariable;
};

// Matched from the top; integration types compare exactly, letter case included.
constexpr std::array kRepositories{
    RepositoryRow{"MIR", "integrations/mir.git", nullptr, nullptr},
    RepositoryRow{"Wewo", "integrations/wewo.git", nullptr, nullptr},
    RepositoryRow{"Youibot", "integrations/youibot.git", nullptr, nullptr},
    RepositoryRow{"NOOVELIA", "integrations/noovelia.git", "NOOVELIA_REPO_HTTP_URL",
                  "NOOVELIA_REPO_GIT_URL"},
    RepositoryRow{"ROBOLIGENT", "integrations/roboligent.git", "ROBOLIGENT_REPO_HTTP_URL",
                  "ROBOLIGENT_REPO_GIT_URL"},
    RepositoryRow{"KEENON", "integrations/keenon.git", "KEENON_REPO_HTTP_URL",
                  "KEENON_REPO_GIT_URL"},
    RepositoryRow{"EP_EQUIPMENT", "integrations/ep-equipment.git", "EP_EQUIPMENT_REPO_HTTP_URL",
                  "EP_EQUIPMENT_REPO_GIT_URL"},
    RepositoryRow{"OTTO", "integrations/otto.git", "OTTO_REPO_HTTP_URL", "OTTO_REPO_GIT_URL"},
};

// Every other type, "ROS" and the empty type included, gets the public agent of its generation.
constexpr RepositoryRow kRos2Agent{"", "public/ros2/orvel-agent-ros2.git", nullptr, nullptr};
constexpr RepositoryRow kRos1Agent{"", "public/ros/orvel-agent-ros1.git", nullptr, nullptr};

// The version counts only when no vendor row matches, and only the exact text "2" selects ROS 2:
// "", "1" and "2.0" give the ROS 1 agent. The returned reference points at a constant with static
// storage, so it outlives the call.
const RepositoryRow& findRow(std::string_view integrationType, std::string_view version) {
  for (const auto& row : kRepositories) {
    if (row.integrationType == integrationType) return row;
  }
  return version == "2" ? kRos2Agent : kRos1Agent;
}

}  // namespace

std::string GetGitRepoURL(std::string_view integrationType, std::string_view version, bool http) {
  const RepositoryRow& row = findRow(integrationType, version);
  // Only the variable of the requested form is looked at: with http true, a set OTTO_REPO_GIT_URL
  // has no effect.
  if (const char* variable = http ? row.httpVariable : row.sshVariable) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  const std::string host = ORVEL_CODE_HOST;
  const std::string org = ORVEL_REPO_ORG;
  if (http) return "https://" + host + "/" + org + "/" + std::string(row.path);
  // The scp-like SSH form puts a colon, not a slash, between host and path.
  return "git@" + host + ":" + org + "/" + std::string(row.path);
}

}  // namespace orvel::models
