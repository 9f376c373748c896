// pull-schedules converts the answer while it arrives: large answers against Python's reading of
// the answer and of the file, and the failures of a streamed answer in the order the command
// reports them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

TEST_F(StreamedSchedules, LargeAnswersAreWrittenAsTheyWereSent) {
  struct Case {
    std::string format;
    int status;
    std::string body;
    std::string file;
  };
  // A 201 answer is read whole rather than streamed.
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
    expectWrittenAsTheAnswerReads(c.format, c.body, file(c.file));
  }
}

// The answer read whole and the answer streamed go through one conversion: the same bytes.
TEST_F(StreamedSchedules, AnAnswerReadWholeIsWrittenAsTheStreamedOne) {
  const std::string body = generatedSchedules(200, 22);
  std::string written[2];
  for (int i = 0; i < 2; ++i) {
    const int status = i == 0 ? 200 : 201;
    SCOPED_TRACE(status);
    service.on("GET", "/r/schedules/", Scripted{.status = status, .body = body});
    const RunResult r = pull("json");
    ASSERT_EQ(r.status, 0) << r.out;
    written[i] = readText(file("tasks.yaml"));
  }
  EXPECT_FALSE(written[0].empty());
  EXPECT_TRUE(written[0] == written[1]) << "the answer read whole was written differently";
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

// The service stalls half-way for longer than any run, so only the agent's fixed 10 s can end it.
TEST_F(StreamedSchedules, TheTimeLimitCoversTheWholeAnswer) {
  writeText(file("tasks.smach.json"), "[]");
  service.on("GET", "/r/schedules/",
             Scripted{.body = generatedSmachSchedules(2000, 24), .stallMs = 600000});
  const RunResult r = pull("smach");
  EXPECT_EQ(r.status, 255);
  const std::string want = "error retrieving schedules - error reading response body - ";
  EXPECT_EQ(r.out.substr(0, want.size()), want) << r.out;
  EXPECT_EQ(readText(file("tasks.smach.json")), "[]");
  EXPECT_EQ(storeEntries(), (std::set<std::string>{"cfg.yaml", "tasks.smach.json"}));
}

// A conversion that gives up stops the transfer at once: the body here would take longer than
// the 10 s limit to arrive, and reading on would end with the limit's message instead.
TEST_F(StreamedSchedules, AConversionThatFailsStopsTheTransfer) {
  writeText(file("tasks.yaml"), "earlier: schedules\n");
  const std::string rest(size_t{24} << 20, ' ');
  for (const FailingStart& c : failingStarts()) {
    SCOPED_TRACE(c.name);
    service.on("GET", "/r/schedules/", Scripted{.body = c.start + rest, .bytesPerSecond = 2 << 20});
    const RunResult r = pull("json");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.message + "\n");
    EXPECT_EQ(readText(file("tasks.yaml")), "earlier: schedules\n");
    EXPECT_EQ(storeEntries(), (std::set<std::string>{"cfg.yaml", "tasks.yaml"}));
  }
}

// However small each record (an empty one becomes seven lines), one answer may hold no more than
// a million schedules: past that the pull fails, naming the limit, and the earlier file stays.
TEST_F(StreamedSchedules, AnAnswerOfMoreSchedulesThanTheLimitWritesNothing) {
  writeText(file("tasks.yaml"), "earlier: schedules\n");
  const std::set<std::string> before = storeEntries();
  std::string body = "[{}";
  body.reserve(3'000'010);
  for (int i = 0; i < 1'000'000; ++i) body += ",{}";
  body += "]";
  service.on("GET", "/r/schedules/", Scripted{.body = body});
  const RunResult r = pull("json");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "error reading response - more than 1000000 schedules, the most that one answer may "
            "hold\n");
  EXPECT_EQ(readText(file("tasks.yaml")), "earlier: schedules\n");
  EXPECT_EQ(storeEntries(), before);
}

// The JSON schedule file escapes DEL and the C1 controls as it escapes the C0 ones: it reads as
// the answer did, and a person who looks at it gets no control sequence.
TEST_F(StreamedSchedules, TheJsonFileEscapesEveryControlCharacter) {
  service.on("GET", "/r/schedules/",
             Scripted{.body = R"([{"Functions":["a\u001b[2J\u007f\u009b6n\u0085b","\u00a0~"]}])"});
  const RunResult r = pull("smach");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readText(file("tasks.smach.json")),
            R"([{"Time":null,"Position_X":null,"Position_Y":null,"Quaternion_X":null,)"
            R"("Quaternion_Y":null,"Quaternion_Z":null,"Quaternion_W":null,)"
            R"("Functions":["a\u001b[2J\u007f\u009b6n\u0085b",")"
            "\xC2\xA0~\"]}]");
}

// Runs the tool within an address space of this many MiB.
RunResult pullWithin(const FakeHome& home, size_t mib) {
  RunOptions options;
  options.args = {"-c", "ulimit -v " + std::to_string(mib * 1024) + " && exec \"$0\" \"$@\"",
                  ORVEL_BINARY, "pull-schedules"};
  options.env = home.env();
  return runProgram("/bin/sh", options);
}

// Less address space than a schedule of 48 MiB needs: whichever thread runs out, the one that
// parses the answer or the one that writes the file, the command reports it as every command
// does, and the temporary file goes while the earlier file stays as it was.
TEST_F(StreamedSchedules, RunningOutOfMemoryOnAnyThreadEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#endif
  const std::string name(size_t{48} << 20, 'A');
  service.on("GET", "/r/schedules/",
             Scripted{.body = R"([{"uuid":"a","name":")" + name + R"("}])"});
  // From too little for the name to arrive up to enough for the whole conversion, in steps
  // smaller than what each thread needs for the name, so that each one runs short at some step.
  int outOfMemory = 0;
  bool converted = false;
  for (size_t mib = 192; mib <= 1024 && !converted; mib += 32) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    writeText(file("tasks.yaml"), "earlier: schedules\n");
    const RunResult r = pullWithin(home, mib);
    if (r.status == 0) {
      converted = true;
      EXPECT_EQ(r.out, "OK. Written to file: " + file("tasks.yaml") + "\n");
      EXPECT_NE(readText(file("tasks.yaml")).find(name), std::string::npos);
      continue;
    }
    ++outOfMemory;
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, "out of memory\n");
    EXPECT_EQ(readText(file("tasks.yaml")), "earlier: schedules\n");
    EXPECT_EQ(storeEntries(), (std::set<std::string>{"cfg.yaml", "tasks.yaml"}));
  }
  EXPECT_GT(outOfMemory, 0) << "no step was short of memory";
  EXPECT_TRUE(converted) << "no step had enough memory";
}

// The memory of the conversion does not grow with what lies between the values: 160 MiB of white
// space fit where a small answer does.
TEST_F(StreamedSchedules, WhiteSpaceBetweenValuesTakesNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#endif
  // The room of a small answer, as the other commands are tested with.
  constexpr size_t kMiB = 112;
  const std::string record = R"({"uuid":"a","name":"yes","week_days":[1,5]})";
  service.on("GET", "/r/schedules/", Scripted{.body = "[" + record + "," + record + "]"});
  const RunResult small = pullWithin(home, kMiB);
  ASSERT_EQ(small.status, 0) << small.out << small.err;
  const std::string want = readText(file("tasks.yaml"));

  const std::string space(size_t{80} << 20, ' ');
  service.on("GET", "/r/schedules/",
             Scripted{.body = space + "[" + record + "," + space + record + "\n]"});
  writeText(file("tasks.yaml"), "earlier: schedules\n");
  const RunResult r = pullWithin(home, kMiB);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "OK. Written to file: " + file("tasks.yaml") + "\n");
  EXPECT_EQ(readText(file("tasks.yaml")), want);
}

}  // namespace
}  // namespace orvel::testing
