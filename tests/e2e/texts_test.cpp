// help, legal and pull-schedules against the fake service.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/process_state.hpp"

namespace orvel::testing {
namespace {

const char* kPlaceholderAgent =
    "Mozilla/5.0 (platform; rv:gecko-version) Gecko/gecko-trail Firefox/firefox-version";

TEST(HelpTexts, PrintTheServedValueWithoutCredentials) {
  struct Case {
    std::string command;
    Scripted answer;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"help",
       {.body = R"({"namespace":"help","Value":"line one\nline two"})"},
       0,
       "line one\nline two\n"},
      {"legal", {.status = 201, .body = R"({"value":"terms"})"}, 0, "terms\n"},
      {"help", {.body = R"({"namespace":"help"})"}, 0, "\n"},
      {"help", {.body = "null"}, 0, "\n"},
      {"help", {.body = "[1]"}, 255, "error reading response - "},
      {"help", {.body = "nope"}, 255, "error reading response - "},
      {"help",
       {.status = 404, .body = "no such text"},
       255,
       "no such text\nerror retrieving help - server responded with a bad response code - 404 Not "
       "Found\n"},
      {"legal",
       {.status = 204},
       255,
       "\nerror retrieving help - server responded with a bad response code - 204 No Content\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.answer.body);
    FakeHome home;  // never enrolled: these texts need no credentials
    FakeService service;
    service.on("GET", "/orvel/" + c.command + ".cli/", c.answer);
    RunResult r = runOrvel(home, {c.command}, {{"ORVEL_HOST_OVERRIDE", service.url()}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.out);
    }
    ASSERT_EQ(service.requests().size(), 1u);
    const auto req = service.requests()[0];
    EXPECT_FALSE(req.hasHeader("X-Orvel-Setup-Token"));
    EXPECT_EQ(req.header("Content-Type"), "text/plain");
    EXPECT_EQ(req.header("User-Agent"), kPlaceholderAgent);
  }
}

TEST(HelpTexts, UseTheSiteOptionNotTheStoredSite) {
  FakeHome home;
  FakeService stored, chosen;
  enrol(home, stored.url());
  chosen.on("GET", "/orvel/help.cli/", Scripted{.body = R"({"Value":"from the chosen site"})"});
  RunResult r = runOrvel(home, {"help", "-site", chosen.url()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "from the chosen site\n");
  EXPECT_TRUE(stored.requests().empty());
}

TEST(HelpTexts, AddressesAreJoinedAsTheyStandAndRedirectsStayHome) {
  FakeHome home;
  FakeService service, elsewhere;
  elsewhere.on("GET", "/orvel/help.cli/", Scripted{.body = R"({"Value":"elsewhere"})"});
  // A base address ending in "/" gives a double slash: nothing trims it.
  service.on("GET", "//orvel/help.cli/", Scripted{.body = R"({"Value":"double slash"})"});
  RunResult r = runOrvel(home, {"help"}, {{"ORVEL_HOST_OVERRIDE", service.url() + "/"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "double slash\n");
  // A redirect to another origin is not followed: the answer is a failure, not the other text.
  service.on("GET", "/orvel/legal.cli/",
             Scripted{.status = 302,
                      .body = "moved",
                      .headers = {{"Location", elsewhere.url() + "/orvel/help.cli/"}}});
  r = runOrvel(home, {"legal"}, {{"ORVEL_HOST_OVERRIDE", service.url()}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(
      r.out,
      "moved\nerror retrieving help - server responded with a bad response code - 302 Found\n");
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The 10-second limit is fixed; the service would answer only after ten minutes, long after the
// run's guard. The message tells the overall limit from the stall limit (a minute by default),
// and the time from an earlier end, however slow the machine.
TEST(HelpTexts, ASlowServiceFailsAfterTenSeconds) {
  FakeHome home;
  FakeService service;
  service.on("GET", "/orvel/help.cli/", Scripted{.body = "{}", .delayMs = 600000});
  const auto start = std::chrono::steady_clock::now();
  RunResult r = runOrvel(home, {"help"}, {{"ORVEL_HOST_OVERRIDE", service.url()}});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.rfind("error retrieving help - error executing request - ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Operation timed out after "), std::string::npos) << r.out;
  EXPECT_GE(elapsed, std::chrono::milliseconds(9900));
}

class Schedules : public ::testing::Test {
 protected:
  void SetUp() override { enrol(home, service.url()); }
  RunResult pull(const std::string& format) {
    return runOrvel(home, {"pull-schedules", "-format", format});
  }
  std::string file(const std::string& name) { return home.orvelDir() + "/" + name; }
  FakeHome home;
  FakeService service;
};

constexpr const char* kSchedules = R"([
 {"uuid":"s1","name":"yes","time":"1:30","week_days":[1,5],"cron":"007",
  "vehicle":{"uuid":"v1","verbose_name":""},
  "task_preset":{"uuid":"t1","slug":"round","title":"a: b","auto_confirmation":true,
   "subtasks":[{"index":2,"indoor_point":{"uuid":"p1","name":"Dock","point_type":"null","x":1.5,"y":-2,"rotation":2500000}}]}},
 {"UUID":"s2","name":"plain","time":"08:00","cron":"","task_preset":null,"unknown":{"x":1}}
])";

constexpr const char* kSchedulesYaml = R"(- uuid: s1
  name: "yes"
  time: "1:30"
  week_days:
    - 1
    - 5
  cron: "007"
  vehicle:
    uuid: v1
    verbose_name: ""
  task_preset:
    uuid: t1
    slug: round
    title: 'a: b'
    auto_confirmation: true
    subtasks:
        - index: 2
          indoor_point:
            uuid: p1
            name: Dock
            point_type: "null"
            x_coordinate: 1.5
            y_coordinate: -2
            rotation: 2.5e+06
- uuid: s2
  name: plain
  time: 08:00
  week_days: []
  cron: ""
  vehicle: null
  task_preset: null
)";

TEST_F(Schedules, JsonFormatIsSavedAsYaml) {
  service.on("GET", "/r/schedules/", Scripted{.body = kSchedules});
  RunResult r = pull("json");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "OK. Written to file: " + file("tasks.yaml") + "\n");
  EXPECT_EQ(readText(file("tasks.yaml")), kSchedulesYaml);
  const auto req = service.requests().at(0);
  EXPECT_EQ(req.path, "/r/schedules/?data_format=json");
  EXPECT_EQ(req.header("X-Orvel-Setup-Token"), "SETUP-TOKEN-SECRET");
  EXPECT_EQ(req.header("User-Agent"), kPlaceholderAgent);

  // What a Python robot agent reads back.
  const auto agent = nlohmann::json::parse(yamlAsJson(file("tasks.yaml")));
  nlohmann::json picked = nlohmann::json::array();
  for (const char* at :
       {"/0/name", "/0/time", "/0/cron", "/0/vehicle/verbose_name",
        "/0/task_preset/subtasks/0/indoor_point/rotation", "/0/week_days", "/1/vehicle"}) {
    picked.push_back(agent.at(nlohmann::json::json_pointer(at)));
  }
  // Compared as printed, so that a number cannot pass for a text or a whole number for a float.
  EXPECT_EQ(picked.dump(), R"(["yes","1:30","007","",2500000.0,[1,5],null])");
}

TEST_F(Schedules, SmachFormatIsSavedAsCompactJson) {
  service.on(
      "GET", "/r/schedules/",
      Scripted{.body = R"([{"Time":["08:30"],"Functions":["go <A & B>"],"Quaternion_W":[]}])"});
  RunResult r = pull("smach");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "OK. Written to file: " + file("tasks.smach.json") + "\n");
  EXPECT_EQ(
      readText(file("tasks.smach.json")),
      R"([{"Time":["08:30"],"Position_X":null,"Position_Y":null,"Quaternion_X":null,)"
      R"("Quaternion_Y":null,"Quaternion_Z":null,"Quaternion_W":[],"Functions":["go \u003cA \u0026 B\u003e"]}])");
  EXPECT_EQ(service.requests().at(0).path, "/r/schedules/?data_format=smach");
}

TEST_F(Schedules, EmptyAndNullBodies) {
  struct Case {
    std::string format, body, file, content;
  };
  const Case cases[] = {
      {"json", "[]", "tasks.yaml", "[]\n"},
      {"json", "null", "tasks.yaml", "[]\n"},
      {"smach", "[]", "tasks.smach.json", "[]"},
      {"smach", "null", "tasks.smach.json", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + c.body);
    service.on("GET", "/r/schedules/", Scripted{.body = c.body});
    ASSERT_EQ(pull(c.format).status, 0);
    EXPECT_EQ(readText(file(c.file)), c.content);
  }
}

TEST_F(Schedules, FailuresKeepTheEarlierFile) {
  struct Case {
    std::string format;
    Scripted answer;
    std::string out;  // as a prefix
  };
  const Case cases[] = {
      {"SMACH", {}, "invalid format SMACH\n"},
      {"yaml", {}, "invalid format yaml\n"},
      {"json", {.body = R"([{"week_days":[1.5]}])"}, "error reading response - "},
      {"json", {.body = R"([{"week_days":[2147483648]}])"}, "error reading response - "},
      {"json", {.body = R"([{"week_days":[1e2]}])"}, "error reading response - "},
      {"json",
       {.body = R"([{"task_preset":{"subtasks":[{"indoor_point":{"x":1e40}}]}}])"},
       "error reading response - "},
      {"json", {.body = R"({"uuid":"x"})"}, "error reading response - "},
      {"json",
       {.status = 404, .body = "gone"},
       "gone\nerror retrieving schedules - server responded with a bad response code - 404 Not "
       "Found\n"},
      {"json", {.status = 200, .body = "[]", .cutBody = true}, "error retrieving schedules - "},
  };
  const std::string earlier = "earlier: schedules\n";
  writeText(file("tasks.yaml"), earlier);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + c.answer.body);
    service.on("GET", "/r/schedules/", c.answer);
    RunResult r = pull(c.format);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
    EXPECT_EQ(readText(file("tasks.yaml")), earlier);
  }
}

TEST_F(Schedules, ANewFileIsCreatedAndAnExistingOneKeepsItsMode) {
  service.on("GET", "/r/schedules/", Scripted{.body = "[]"});
  writeText(file("tasks.yaml"), "old");
  ::chmod(file("tasks.yaml").c_str(), 0640);
  ASSERT_EQ(pull("json").status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(file("tasks.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(pull("smach").status, 0);
  ASSERT_EQ(::stat(file("tasks.smach.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~currentUmask());
}

TEST_F(Schedules, AFileNameTakenByADirectoryIsReportedAndNothingIsLeft) {
  service.on("GET", "/r/schedules/", Scripted{.body = "[]"});
  for (const auto& [format, name] :
       {std::pair<std::string, std::string>{"json", "tasks.yaml"}, {"smach", "tasks.smach.json"}}) {
    SCOPED_TRACE(format);
    ASSERT_EQ(::mkdir(file(name).c_str(), 0755), 0);
    RunResult r = pull(format);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "error opening file " + file(name) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(file(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(std::filesystem::is_empty(file(name)));
  }
  // No temporary file stays behind beside the record.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home.orvelDir())) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"cfg.yaml", "tasks.smach.json", "tasks.yaml"}));
}

TEST(SchedulesUnenrolled, ReportsTheLoadFailure) {
  FakeHome home;
  RunResult r = runOrvel(home, {"pull-schedules"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "error opening configuration file " + home.orvelDir() + "/cfg.yaml - open " +
                       home.orvelDir() + "/cfg.yaml: No such file or directory\n");
}

}  // namespace
}  // namespace orvel::testing
