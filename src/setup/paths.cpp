/*
 * Fixed lookups turn an integration type, compared with letter case, into the agent's folder and
 * configuration directory; an unlisted type gets the default folder and, without a custom path, an
 * empty directory.
 */
#include "setup/paths.hpp"

#include "base/path.hpp"

namespace orvel::setup {

std::span<const PackageFolder> packageFolders() {
  // Static storage keeps the table alive after the return, since the span only points into it.
  static constexpr PackageFolder kPackages[] = {
      {"MIR", "mir"},
      {"OTTO", "otto"},
      {"Wewo", "wewo"},
      {"KEENON", "keenon"},
      {"Youibot", "youibot"},
      {"NOOVELIA", "noovelia"},
      {"ROBOLIGENT", "roboligent"},
      {"EP_EQUIPMENT", "ep_equipment"},
  };
  return kPackages;
}

std::string packageDirName(const std::string& integrationType) {
  for (const auto& [type, folder] : packageFolders()) {
    if (integrationType == type) return std::string(folder);
  }
  return std::string(kDefaultPackageFolder);
}

std::string resolveConfigPath(const std::string& packagePath, const std::string& customConfigPath,
                              const std::string& integrationType, const std::string& rosVersion) {
  // A custom path wins for every type: "conf" under /work/otto gives /work/otto/conf.
  if (!customConfigPath.empty()) return base::joinPath({packagePath, customConfigPath});
  if (integrationType == "NOOVELIA") {
    return base::joinPath({packagePath, "orvel-agent-devel", "orvel-agent-devel", "config"});
  }
  if (integrationType == "ROS" || integrationType == "ROBOLIGENT") {
    // Only the exact text "2" selects the nested folder; an empty version takes the plain one.
    if (rosVersion == "2") return base::joinPath({packagePath, "orvel_agent", "config"});
    return base::joinPath({packagePath, "config"});
  }
  return "";
}

bool isMirFamily(const std::string& integrationType) {
  return integrationType == "MIR" || integrationType == "Wewo" || integrationType == "Youibot";
}

}  // namespace orvel::setup
