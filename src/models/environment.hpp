#pragma once
// The ROS environment of the machine and the directory that receives the agent's package, read
// from environment variables alone.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "codec/schema.hpp"

namespace orvel::models {

struct RosEnvironment {
  std::string ROSEtcDir;
  std::string ROSRoot;
  std::string ROSMasterURI;
  std::string ROSVersion;
  std::string ROSPythonVersion;
  std::string ROSHostname;
  std::string ROSDistro;
  std::string WorkDir;
  std::string PackagePath;
  std::vector<std::string> PackagePathsList;
  std::string IntegrationType;
};

// PACKAGE_PATH wins; otherwise ROS_VERSION "1" takes ROS_PACKAGE_PATH and "2" takes
// COLCON_PREFIX_PATH. Fails with "no PACKAGE_PATH or ROS_PACKAGE_PATH set" when none applies or
// the chosen variable is empty.
Result<RosEnvironment> GetEnvironment();

}  // namespace orvel::models

template <>
struct orvel::codec::Schema<orvel::models::RosEnvironment> {
  static constexpr auto fields() {
    using R = orvel::models::RosEnvironment;
    constexpr unsigned omit = codec::kOmitEmptyJson;
    return std::make_tuple(codec::field(&R::ROSEtcDir, "ros_etc_dir", "", omit),
                           codec::field(&R::ROSRoot, "ros_root", "", omit),
                           codec::field(&R::ROSMasterURI, "ros_master_uri", "", omit),
                           codec::field(&R::ROSVersion, "ros_version", "", omit),
                           codec::field(&R::ROSPythonVersion, "ros_python_version", "", omit),
                           codec::field(&R::ROSHostname, "ros_hostname", "", omit),
                           codec::field(&R::ROSDistro, "ros_distro", "", omit),
                           codec::field(&R::WorkDir, "WorkDir", "", omit),
                           codec::field(&R::PackagePath, "PackagePath", "", omit),
                           codec::field(&R::PackagePathsList, "ros_package_paths", "", omit),
                           codec::field(&R::IntegrationType, "integration_type", "", omit));
  }
};
