#include "models/mir_environment.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "support/golden.hpp"
#include "support/process.hpp"

namespace orvel::models {
namespace {

using testing::expectGolden;
using testing::readText;
using testing::TempDir;

struct MirRun {
  std::string console;  // escape bytes shown as <ESC> for readable golden files
  MIRConfiguration result;
};

// Runs the completion in a child process whose standard input is a pipe already holding every
// answer (closed after them, as when the operator pipes a file in) and whose standard output goes
// to a file. The prompts share one reader of standard input, so the child starts fresh.
MirRun complete(const Configuration& conf, const std::string& answers,
                const std::optional<std::string>& integrationType) {
  TempDir dir;
  const std::string consolePath = dir / "console";
  const std::string resultPath = dir / "result.json";
  int in[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_LT(answers.size(), 60000u) << "answers must fit into the pipe";
  EXPECT_EQ(::write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  ::close(in[1]);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    const int out = ::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    if (integrationType) {
      ::setenv("INTEGRATION_TYPE", integrationType->c_str(), 1);
    } else {
      ::unsetenv("INTEGRATION_TYPE");
    }
    const MIRConfiguration result = GetMIREnvironmentConfiguration(conf);
    std::fflush(stdout);
    const std::string json = codec::writeJson(result);
    const int fd = ::open(resultPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool written =
        fd >= 0 && ::write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(in[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  MirRun run;
  run.console = readText(consolePath);
  for (size_t at; (at = run.console.find('\x1b')) != std::string::npos;) {
    run.console.replace(at, 1, "<ESC>");
  }
  EXPECT_TRUE(codec::readJson(readText(resultPath), run.result).ok());
  return run;
}

Vehicle vehicle(std::string uuid, std::string prefix) {
  Vehicle v;
  v.UUID = std::move(uuid);
  v.Token = "token-" + v.UUID;
  v.Prefix = std::move(prefix);
  v.SerialNumber = "serial-" + v.UUID;
  v.MapOffsets = MapOffsets{1, 2, 3};
  return v;
}

Configuration fleet(std::vector<Vehicle> vehicles) {
  Configuration conf;
  conf.UUID = "f-1";
  conf.Fleet = "hall";
  conf.Topics = codec::ValueMap{{"rate", 5.0}};
  conf.Vehicles = std::move(vehicles);
  conf.MqttID = "mqtt-1";
  conf.InfluxDetails = {"influx-token", "influx-host"};
  conf.Variables = codec::ValueMap{{"zone", "A"}};
  conf.IntegrationType = "MIR";
  return conf;
}

TEST(MirCompletion, AsksPerVehicleInOrderAndNeverShowsTheLogin) {
  Vehicle first = vehicle("v-1", "10.0.0.1");
  first.Topics = VehicleTopicContainer{VehicleTopic{"/pose", "geometry_msgs/Pose"}};
  first.Variables = codec::ValueMap{{"speed", 0.5}};
  const Configuration conf = fleet({first, vehicle("v-2", ""), vehicle("v-3", "")});
  // All answers at once; blanks around an answer are dropped, blanks inside it kept.
  const std::string answers =
      "admin1\n"
      "pw-one-9f3a\n"
      "10.0.0.2\n"
      "  admin2  \n"
      "\tpw two 7c1e \n"
      "10.0.0.3\r\n"
      "admin3\n"
      "pw-three-5d2b\n";
  const MirRun run = complete(conf, answers, "MIR");
  expectGolden("mir/three_vehicles.out", run.console);
  // The addresses are echoed; the user names and passwords are not.
  for (const char* login :
       {"admin1", "admin2", "admin3", "pw-one-9f3a", "pw two 7c1e", "pw-three-5d2b"}) {
    EXPECT_EQ(run.console.find(login), std::string::npos) << login;
  }

  const MIRConfiguration& mir = run.result;
  EXPECT_EQ(mir.IntegrationType, "MIR");
  EXPECT_EQ(mir.UUID, "f-1");
  EXPECT_EQ(mir.Fleet, "hall");
  EXPECT_EQ(mir.Topics, conf.Topics);
  EXPECT_EQ(mir.MqttID, "mqtt-1");
  EXPECT_EQ(mir.InfluxDetails.Token, "influx-token");
  EXPECT_EQ(mir.InfluxDetails.Host, "influx-host");
  EXPECT_EQ(mir.Variables, conf.Variables);
  ASSERT_TRUE(mir.MIRVehicles.has_value());
  ASSERT_EQ(mir.MIRVehicles->size(), 3u);
  struct Expected {
    const char* uuid;
    const char* prefix;
    const char* username;
    const char* password;
  };
  const Expected expected[] = {
      {"v-1", "10.0.0.1", "admin1", "pw-one-9f3a"},
      {"v-2", "10.0.0.2", "admin2", "pw two 7c1e"},
      {"v-3", "10.0.0.3", "admin3", "pw-three-5d2b"},
  };
  for (size_t i = 0; i < 3; ++i) {
    const MiRVehicle& v = (*mir.MIRVehicles)[i];
    EXPECT_EQ(v.UUID, expected[i].uuid);
    EXPECT_EQ(v.Token, std::string("token-") + expected[i].uuid);
    EXPECT_EQ(v.Prefix, expected[i].prefix);
    EXPECT_EQ(v.Username, expected[i].username);
    EXPECT_EQ(v.Password, expected[i].password);
  }
  EXPECT_EQ((*mir.MIRVehicles)[0].Topics->Pose->Topic, "/pose");
  EXPECT_EQ((*mir.MIRVehicles)[0].Variables, first.Variables);
  EXPECT_FALSE((*mir.MIRVehicles)[1].Topics.has_value());
}

TEST(MirCompletion, EmptyPrefixAnswerIsKept) {
  const MirRun run = complete(fleet({vehicle("v-9", "")}), "\nuser\nsecret-pw\n", "Wewo");
  expectGolden("mir/empty_prefix.out", run.console);
  ASSERT_EQ(run.result.MIRVehicles->size(), 1u);
  EXPECT_EQ(run.result.MIRVehicles->front().Prefix, "");
  EXPECT_EQ(run.result.MIRVehicles->front().Username, "user");
  EXPECT_EQ(run.result.IntegrationType, "Wewo");
}

TEST(MirCompletion, EndOfInputLeavesTheRemainingAnswersEmpty) {
  const MirRun run =
      complete(fleet({vehicle("v-1", "10.0.0.1"), vehicle("v-2", "10.0.0.2")}), "only", "MIR");
  expectGolden("mir/input_ends.out", run.console);
  const auto& vehicles = *run.result.MIRVehicles;
  ASSERT_EQ(vehicles.size(), 2u);
  EXPECT_EQ(vehicles[0].Username, "only");
  EXPECT_EQ(vehicles[0].Password, "");
  EXPECT_EQ(vehicles[1].Username, "");
  EXPECT_EQ(vehicles[1].Password, "");
}

TEST(MirCompletion, FleetWithoutVehiclesAsksNothing) {
  for (bool absent : {true, false}) {
    Configuration conf = fleet({});
    if (absent) conf.Vehicles.reset();
    const MirRun run = complete(conf, "unread\n", "MIR");
    EXPECT_EQ(run.console, "");
    ASSERT_TRUE(run.result.MIRVehicles.has_value());
    EXPECT_TRUE(run.result.MIRVehicles->empty());
  }
}

TEST(MirCompletion, IntegrationTypeComesFromTheEnvironment) {
  const Configuration conf = fleet({});  // names "MIR"
  EXPECT_EQ(complete(conf, "", std::nullopt).result.IntegrationType, "");
  EXPECT_EQ(complete(conf, "", "Youibot").result.IntegrationType, "Youibot");
}

}  // namespace
}  // namespace orvel::models
