/*
 * Checks how GetEnvironment turns the process environment into a RosEnvironment: which variable
 * supplies the package path, how the work directory follows from it, and which settings give an
 * error instead. The fixture unsets the known variables before a test starts, and setVariables
 * clears them again before it sets those of a table row, so that one row cannot leak into the
 * next. The expected values are exact strings, so trimming or path cleaning added to the lookup
 * would make rows fail.
 */
#include "models/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/process_state.hpp"

namespace orvel::models {
namespace {

// The names that SetUp and setVariables clear. A variable that GetEnvironment reads but that is
// absent here could come in from the shell that runs the tests and change a result.
const char* const kVariables[] = {
    "ROS_ETC_DIR",        "ROS_ROOT",           "ROS_MASTER_URI",   "ROS_VERSION",
    "ROS_PYTHON_VERSION", "ROS_HOSTNAME",       "ROS_DISTRO",       "PACKAGE_PATH",
    "ROS_PACKAGE_PATH",   "COLCON_PREFIX_PATH", "INTEGRATION_TYPE",
};

// Each test starts from an environment without any of the variables and leaves the process
// environment as it found it.
class GetEnvironmentTest : public ::testing::Test {
 protected:
  // Unsetting through env_ rather than with ::unsetenv lets the old values come back after the
  // test. It has to happen before setVariables changes the same names directly.
  void SetUp() override {
    for (const char* name : kVariables) env_.unset(name);
  }
  // Leaves exactly vars set among the known variables. The direct calls bypass env_, which works
  // because SetUp has already passed these names through it. A name outside kVariables would be
  // neither cleared for the next row nor put back.
  static void setVariables(const std::map<std::string, std::string>& vars) {
    for (const char* name : kVariables) ::unsetenv(name);
    // An empty value is set as an empty string and not unset, which lets rows tell the two apart.
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  testing::ScopedEnv env_;
};

// One row: the variables to set and the three path fields expected from them. The name serves the
// failure trace.
struct PathCase {
  const char* name;
  std::map<std::string, std::string> vars;
  std::string workDir;
  std::string packagePath;
  // The package path split at its colons. It is empty in the rows whose path comes from
  // COLCON_PREFIX_PATH.
  std::vector<std::string> list;
};

// The rows fix the precedence: PACKAGE_PATH wins whatever ROS_VERSION says, then version 1 takes
// ROS_PACKAGE_PATH and version 2 takes COLCON_PREFIX_PATH. In the first two the work directory is
// the first colon piece, so "a::b:" gives "a". For version 2 the last path element becomes src:
// "/home/u/ros2_ws/install/" gives "/home/u/ros2_ws/src", and a list stays whole, so
// "/a/install:/b/install" gives "/a/install:/b/src".
TEST_F(GetEnvironmentTest, DerivesWorkDirAndPackagePaths) {
  const PathCase cases[] = {
      {"package path wins over ROS 2",
       {{"PACKAGE_PATH", "/opt/ws/src:/opt/ros/noetic/share"},
        {"ROS_VERSION", "2"},
        {"COLCON_PREFIX_PATH", "/x/install"}},
       "/opt/ws/src",
       "/opt/ws/src:/opt/ros/noetic/share",
       {"/opt/ws/src", "/opt/ros/noetic/share"}},
      {"package path wins over ROS 1",
       {{"PACKAGE_PATH", "/p"}, {"ROS_VERSION", "1"}, {"ROS_PACKAGE_PATH", "/r"}},
       "/p",
       "/p",
       {"/p"}},
      {"package path used without any ROS version",
       {{"PACKAGE_PATH", "/p"}, {"ROS_VERSION", "3"}},
       "/p",
       "/p",
       {"/p"}},
      {"leading colon gives an empty work dir",
       {{"PACKAGE_PATH", ":/opt/ws/src"}},
       "",
       ":/opt/ws/src",
       {"", "/opt/ws/src"}},
      {"empty pieces are kept", {{"PACKAGE_PATH", "a::b:"}}, "a", "a::b:", {"a", "", "b", ""}},
      {"package path is not cleaned or trimmed",
       {{"PACKAGE_PATH", " /ws//src/ "}},
       " /ws//src/ ",
       " /ws//src/ ",
       {" /ws//src/ "}},
      {"ROS 1 uses ROS_PACKAGE_PATH",
       {{"ROS_VERSION", "1"},
        {"ROS_PACKAGE_PATH", "/home/u/catkin_ws/src:/opt/ros/noetic/share"},
        {"COLCON_PREFIX_PATH", "/ignored/install"}},
       "/home/u/catkin_ws/src",
       "/home/u/catkin_ws/src:/opt/ros/noetic/share",
       {"/home/u/catkin_ws/src", "/opt/ros/noetic/share"}},
      {"ROS 2 puts the work dir beside the install prefix",
       {{"ROS_VERSION", "2"},
        {"COLCON_PREFIX_PATH", "/home/u/ros2_ws/install"},
        {"ROS_PACKAGE_PATH", "/ignored"}},
       "/home/u/ros2_ws/src",
       "/home/u/ros2_ws/install",
       {}},
      {"ROS 2 prefix with a trailing separator",
       {{"ROS_VERSION", "2"}, {"COLCON_PREFIX_PATH", "/home/u/ros2_ws/install/"}},
       "/home/u/ros2_ws/src",
       "/home/u/ros2_ws/install/",
       {}},
      {"ROS 2 prefix list is taken whole",
       {{"ROS_VERSION", "2"}, {"COLCON_PREFIX_PATH", "/a/install:/b/install"}},
       "/a/install:/b/src",
       "/a/install:/b/install",
       {}},
      {"ROS 2 relative prefix",
       {{"ROS_VERSION", "2"}, {"COLCON_PREFIX_PATH", "install"}},
       "src",
       "install",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setVariables(c.vars);
    Result<RosEnvironment> env = GetEnvironment();
    ASSERT_TRUE(env.ok()) << env.error().message();
    EXPECT_EQ(env->WorkDir, c.workDir);
    EXPECT_EQ(env->PackagePath, c.packagePath);
    EXPECT_EQ(env->PackagePathsList, c.list);
  }
}

// A version looks at its own variable and does not fall back on the other's: version 2 with just
// ROS_PACKAGE_PATH fails, and so does version 1 with an empty ROS_PACKAGE_PATH beside a filled
// COLCON_PREFIX_PATH. An empty PACKAGE_PATH does not count as a path either.
TEST_F(GetEnvironmentTest, FailsWithoutAUsablePackagePath) {
  const std::map<std::string, std::string> cases[] = {
      {},
      {{"ROS_VERSION", "1"}},
      {{"ROS_VERSION", "1"}, {"ROS_PACKAGE_PATH", ""}, {"COLCON_PREFIX_PATH", "/ws/install"}},
      {{"ROS_VERSION", "2"}},
      {{"ROS_VERSION", "2"}, {"ROS_PACKAGE_PATH", "/ws/src"}},
      {{"ROS_PACKAGE_PATH", "/ws/src"}, {"COLCON_PREFIX_PATH", "/ws/install"}},
      // Only the exact texts select a ROS generation.
      {{"ROS_VERSION", "1 "}, {"ROS_PACKAGE_PATH", "/ws/src"}},
      {{"ROS_VERSION", "ros2"}, {"COLCON_PREFIX_PATH", "/ws/install"}},
      {{"ROS_VERSION", "3"}, {"ROS_PACKAGE_PATH", "/a"}, {"COLCON_PREFIX_PATH", "/b"}},
      {{"PACKAGE_PATH", ""}, {"INTEGRATION_TYPE", "keenon"}},
  };
  for (const auto& vars : cases) {
    SCOPED_TRACE(::testing::PrintToString(vars));
    setVariables(vars);
    Result<RosEnvironment> env = GetEnvironment();
    ASSERT_FALSE(env.ok());
    EXPECT_EQ(env.error().message(), "no PACKAGE_PATH or ROS_PACKAGE_PATH set");
  }
}

// ROS_PACKAGE_PATH is among the variables because without a usable path the call returns an error
// and there would be no fields to compare. The blanks around the host name show that values are
// not trimmed.
TEST_F(GetEnvironmentTest, CopiesTheDescriptiveVariablesAsTheyAre) {
  setVariables({{"ROS_ETC_DIR", "/opt/ros/noetic/etc/ros"},
                {"ROS_ROOT", "/opt/ros/noetic/share/ros"},
                {"ROS_MASTER_URI", "http://localhost:11311"},
                {"ROS_VERSION", "1"},
                {"ROS_PYTHON_VERSION", "3"},
                {"ROS_HOSTNAME", " robot-7 "},
                {"ROS_DISTRO", "noetic"},
                {"ROS_PACKAGE_PATH", "/ws/src"},
                {"INTEGRATION_TYPE", "mir"}});
  Result<RosEnvironment> env = GetEnvironment();
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(env->ROSEtcDir, "/opt/ros/noetic/etc/ros");
  EXPECT_EQ(env->ROSRoot, "/opt/ros/noetic/share/ros");
  EXPECT_EQ(env->ROSMasterURI, "http://localhost:11311");
  EXPECT_EQ(env->ROSVersion, "1");
  EXPECT_EQ(env->ROSPythonVersion, "3");
  EXPECT_EQ(env->ROSHostname, " robot-7 ");
  EXPECT_EQ(env->ROSDistro, "noetic");
  EXPECT_EQ(env->IntegrationType, "mir");
}

}  // namespace
}  // namespace orvel::models
