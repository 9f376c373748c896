// pull-schedules converts the answer while it arrives: large answers against the whole-body
// conversion, and the failures of a streamed answer in the order the command reports them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/yaml.hpp"
#include "models/tasks.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/schedules_body.hpp"
#include "support/tree.hpp"

namespace orvel::testing {
namespace {

class StreamedSchedules : public ::testing::Test {
 protected:
  void SetUp() override { enrol(home, service.url()); }
  RunResult pull(const std::string& format) {
    return runOrvel(home, {"pull-schedules", "-format", format});
  }
  std::string file(const std::string& name) { return home.orvelDir() + "/" + name; }
  std::set<std::string> storeEntries() { return listDir(home.orvelDir()); }
  FakeHome home;
  FakeService service;
};

TEST_F(StreamedSchedules, LargeAnswersMatchTheWholeBodyConversion) {
  struct Case {
    std::string format;
    int status;
    std::string body;
    std::string file;
  };
  // A 201 answer is read whole rather than streamed, and converted the same way.
  const Case cases[] = {
      {"json", 200, generatedSchedules(3000, 21), "tasks.yaml"},
      {"smach", 200, generatedSmachSchedules(3000, 21), "tasks.smach.json"},
      {"json", 201, generatedSchedules(200, 22), "tasks.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + std::to_string(c.status));
    service.on("GET", "/r/schedules/", Scripted{.status = c.status, .body = c.body});
    const RunResult r = pull(c.format);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "OK. Written to file: " + file(c.file) + "\n");
    const std::string want = wholeBodyConversion(c.format, c.body);
    const std::string got = readText(file(c.file));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the written file differs from the whole-body conversion";
  }
}

TEST_F(StreamedSchedules, ACutAnswerLeavesTheEarlierFileAndNoTemporaryFile) {
  writeText(file("tasks.yaml"), "earlier: schedules\n");
  const std::set<std::string> before = storeEntries();
  service.on("GET", "/r/schedules/",
             Scripted{.body = generatedSchedules(3000, 23), .cutBody = true});
  const RunResult r = pull("json");
  EXPECT_EQ(r.status, 255);
  const std::string want = "error retrieving schedules - error reading response body - ";
  EXPECT_EQ(r.out.substr(0, want.size()), want) << r.out;
  EXPECT_EQ(readText(file("tasks.yaml")), "earlier: schedules\n");
  EXPECT_EQ(storeEntries(), before);
}

// Retrieval failures first, then a body that does not decode, and only then a schedule file
// that cannot be created.
TEST_F(StreamedSchedules, FailuresKeepTheirOrderWhenTheFileCannotBeCreated) {
  ASSERT_EQ(::mkdir(file("tasks.yaml").c_str(), 0755), 0);
  struct Case {
    Scripted answer;
    std::string out;
    bool wholeOutput;  // else a prefix
  };
  const Case cases[] = {
      {{.status = 404, .body = "gone"},
       "gone\nerror retrieving schedules - server responded with a bad response code - 404 Not "
       "Found\n",
       true},
      {{.body = R"([{"uuid":"a"},{"uuid":)"}, "error reading response - parse error at ", false},
      {{.body = R"([{"uuid":"a"},{"week_days":"1"}])"},
       "error reading response - cannot read string into list field \"week_days\"\n",
       true},
      {{.body = R"([{"uuid":"a"}])"}, "error opening file " + file("tasks.yaml") + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body);
    service.on("GET", "/r/schedules/", c.answer);
    const RunResult r = pull("json");
    EXPECT_EQ(r.status, 255);
    if (c.wholeOutput) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
    }
    EXPECT_EQ(storeEntries(), (std::set<std::string>{"cfg.yaml", "tasks.yaml"}));
  }
}

TEST_F(StreamedSchedules, TheTimeLimitCoversTheWholeAnswer) {
  writeText(file("tasks.smach.json"), "[]");
  service.on("GET", "/r/schedules/",
             Scripted{.body = generatedSmachSchedules(2000, 24), .stallMs = 12000});
  const RunResult r = pull("smach");
  EXPECT_EQ(r.status, 255);
  const std::string want = "error retrieving schedules - error reading response body - ";
  EXPECT_EQ(r.out.substr(0, want.size()), want) << r.out;
  EXPECT_EQ(readText(file("tasks.smach.json")), "[]");
  EXPECT_EQ(storeEntries(), (std::set<std::string>{"cfg.yaml", "tasks.smach.json"}));
}

}  // namespace
}  // namespace orvel::testing
