#include "models/environment.hpp"

#include <cstdlib>
#include <string_view>

#include "base/path.hpp"

namespace orvel::models {
namespace {

// Unset and empty are the same here; values are taken as they are, untrimmed.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Every ":" separates, so empty pieces are kept: "a::b" is three pieces and "a:" two.
std::vector<std::string> splitPathList(std::string_view list) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t colon = list.find(':', start);
    if (colon == std::string_view::npos) break;
    pieces.emplace_back(list.substr(start, colon - start));
    start = colon + 1;
  }
  pieces.emplace_back(list.substr(start));
  return pieces;
}

void usePackagePathList(RosEnvironment& env) {
  env.PackagePathsList = splitPathList(env.PackagePath);
  env.WorkDir = env.PackagePathsList.front();
}

}  // namespace

Result<RosEnvironment> GetEnvironment() {
  RosEnvironment env;
  env.ROSEtcDir = variable("ROS_ETC_DIR");
  env.ROSRoot = variable("ROS_ROOT");
  env.ROSMasterURI = variable("ROS_MASTER_URI");
  env.ROSVersion = variable("ROS_VERSION");
  env.ROSPythonVersion = variable("ROS_PYTHON_VERSION");
  env.ROSHostname = variable("ROS_HOSTNAME");
  env.ROSDistro = variable("ROS_DISTRO");
  env.PackagePath = variable("PACKAGE_PATH");
  env.IntegrationType = variable("INTEGRATION_TYPE");

  if (!env.PackagePath.empty()) {
    usePackagePathList(env);
  } else if (env.ROSVersion == "1") {
    env.PackagePath = variable("ROS_PACKAGE_PATH");
    if (!env.PackagePath.empty()) usePackagePathList(env);
  } else if (env.ROSVersion == "2") {
    // A ROS 2 workspace keeps its sources in "src" beside its install prefix. The value is taken
    // whole, even when it lists several prefixes, and it is not offered as a package path list.
    env.PackagePath = variable("COLCON_PREFIX_PATH");
    if (!env.PackagePath.empty()) env.WorkDir = base::joinPath({env.PackagePath, "..", "src"});
  }
  if (env.PackagePath.empty()) return Error("no PACKAGE_PATH or ROS_PACKAGE_PATH set");
  return env;
}

}  // namespace orvel::models
