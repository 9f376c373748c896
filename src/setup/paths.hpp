#pragma once
// Where setup puts the agent: the package folder chosen by the fleet's integration type, and the
// agent's configuration directory below it.

#include <span>
#include <string>
#include <string_view>

namespace orvel::setup {

struct PackageFolder {
  std::string_view integrationType;
  std::string_view folder;
};

// The integration types with a package folder of their own; every other type gets
// kDefaultPackageFolder.
std::span<const PackageFolder> packageFolders();
inline constexpr std::string_view kDefaultPackageFolder = "orvel-agent";

// The folder that receives the agent package, by the fleet's integration type.
std::string packageDirName(const std::string& integrationType);

// The agent's configuration directory; "" when the integration type has none.
std::string resolveConfigPath(const std::string& packagePath, const std::string& customConfigPath,
                              const std::string& integrationType, const std::string& rosVersion);

// MIR, Wewo and Youibot: one configuration file in the system store, with robot credentials.
bool isMirFamily(const std::string& integrationType);

}  // namespace orvel::setup
