// Writes that do not finish the normal way: an operator's Ctrl-C or a service manager's SIGTERM
// in the middle of a download, and a directory that cannot be synced after the rename. The built
// tool runs against a fake service that sends part of a body and then waits.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "models/envelope.hpp"
#include "support/background.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/samples.hpp"
#include "support/schedules_body.hpp"
#include "support/tree.hpp"

namespace orvel::testing {
namespace {

// Waits until a file whose name starts with prefix stands in dir.
bool appears(const std::string& dir, const std::string& prefix) {
  for (int i = 0; i < 3000; ++i) {
    for (const std::string& name : listDir(dir)) {
      if (name.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const char* kStoredMapJson = R"({"image_dir":"maps","origin":["1","2","0"],"version":"3"})";

// The downloads that stream into a file: the map image, the device configuration and the
// schedules.
struct Download {
  std::string name;
  std::vector<std::string> args;
  std::string dir;     // relative to the home directory
  std::string target;  // file name in dir
  std::string body;
};

class DurableWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    enrol(home_, service_.url(), {.mqttId = "m-1"});
    ::mkdir((home_.home() + "/maps").c_str(), 0755);
    writeText(home_.home() + "/orvel.yaml", "fleet: demo\n");
    describe(service_);
  }

  // What every download needs before its body.
  static void describe(FakeService& service) {
    service.on("GET", "/t/details/", Scripted{.body = seal(kStoredMapJson)});
    service.on("GET", "/r/setup/",
               Scripted{.body = seal(R"({"uuid":"f-1","vehicles":[{"uuid":"r1"}],)"
                                     R"("integration_type":"OTTO"})")});
  }

  const Download downloads_[3] = {
      {"map image",
       {"maps", "-mode=down", "-path=orvel.yaml"},
       "maps",
       "orvel_map_gen.pgm",
       imageBytes(1 << 20)},
      {"device configuration",
       {"setup", "-sim"},
       ".orvel",
       "device_configuration.yaml",
       "broker: " + std::string(256 << 10, 'b') + "\n"},
      {"schedules", {"pull-schedules"}, ".orvel", "tasks.yaml", generatedSchedules(3000, 31)},
  };

  void serve(const Download& d, Scripted answer) { serve(service_, d, std::move(answer)); }
  static void serve(FakeService& service, const Download& d, Scripted answer) {
    const std::string path = d.name == "map image"              ? "/t/gen.pgm"
                             : d.name == "device configuration" ? "/r/export-opc/sys-1"
                                                                : "/r/schedules/";
    service.on("GET", path, std::move(answer));
  }

  std::string at(const Download& d) const { return home_.home() + "/" + d.dir; }

  FakeService service_;
  FakeHome home_;
};

TEST_F(DurableWrites, SignalRemovesTheTemporaryFileAndEndsTheProcess) {
  for (const Download& d : downloads_) {
    // The service's workers stay in the stall after the tool has gone: a service per download
    // keeps enough of them free.
    FakeService service;
    describe(service);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      SCOPED_TRACE(d.name + ", " + strsignal(sig));
      const std::string target = at(d) + "/" + d.target;
      writeText(target, "earlier\n");
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
      const auto before = listDir(at(d));
      // Half the body, then nothing for longer than the test waits.
      serve(service, d, Scripted{.body = d.body, .stallMs = 60000});

      auto tool = startOrvel(home_, d.args, {{"ORVEL_HOST_OVERRIDE", service.url()}}, home_.home());
      ASSERT_TRUE(appears(at(d), "." + d.target + ".tmp-"));
      tool->signal(sig);
      Ended ended = tool->wait(30);

      EXPECT_TRUE(ended.signalled) << "exit status " << ended.code << ": " << ended.out;
      EXPECT_EQ(ended.code, sig);
      EXPECT_EQ(listDir(at(d)), before);
      EXPECT_EQ(readText(target), "earlier\n");
      EXPECT_EQ(modeOf(target), 0640u);
    }
  }
}

TEST_F(DurableWrites, ASignalAtAnyPointOfTheSchedulesLeavesOneWholeFile) {
  // The conversion runs on other threads than the one that takes the signal. Whenever the signal
  // lands (as the answer starts, while it streams, around the final rename), the schedule file is
  // the earlier one or the whole new one, and no temporary file remains.
  const std::string body = generatedSchedules(20000, 41);
  const std::string dir = home_.orvelDir();
  const std::string target = dir + "/tasks.yaml";
  service_.on("GET", "/r/schedules/", Scripted{.body = body});
  const std::map<std::string, std::string> env = {{"ORVEL_HOST_OVERRIDE", service_.url()}};

  const auto start = std::chrono::steady_clock::now();
  auto first = startOrvel(home_, {"pull-schedules"}, env, home_.home());
  Ended whole = first->wait(60);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(whole.code, 0) << whole.out;
  const std::string converted = readText(target);

  int interrupted = 0;
  // Tenths of the undisturbed run's time, from the answer's start, and then once after the run's
  // end: on a busy machine a run may outlast every one of the timed steps, and the last signal
  // still comes after the rename.
  constexpr int kAfterTheEnd = -1;
  for (int sig : {SIGINT, SIGTERM}) {
    for (int step : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, kAfterTheEnd}) {
      SCOPED_TRACE(std::string(strsignal(sig)) +
                   (step == kAfterTheEnd ? " after the end" : " at step " + std::to_string(step)));
      writeText(target, "earlier\n");
      auto tool = startOrvel(home_, {"pull-schedules"}, env, home_.home());
      // From the moment the answer starts: a signal before that has no file to leave behind.
      ASSERT_TRUE(appears(dir, ".tasks.yaml.tmp-"));
      if (step == kAfterTheEnd) {
        ASSERT_TRUE(tool->awaitEnd(60));
      } else {
        std::this_thread::sleep_for(took * step / 10);
      }
      tool->signal(sig);
      Ended ended = tool->wait(60);
      const std::string now = readText(target);
      if (ended.signalled) {
        ++interrupted;
        EXPECT_EQ(ended.code, sig);
        EXPECT_TRUE(now == "earlier\n" || now == converted) << now.size() << " bytes";
      } else {
        EXPECT_EQ(ended.code, 0) << ended.out;
        EXPECT_TRUE(now == converted) << now.size() << " bytes";
      }
      for (const std::string& name : listDir(dir)) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
      }
    }
  }
  // The early signals fell before the rename (the ones after the end, after it).
  EXPECT_GT(interrupted, 0);
}

TEST_F(DurableWrites, IgnoredHangupStaysIgnoredDuringAWrite) {
  // Started the way nohup starts a program: a hangup must not end the download.
  for (const Download& d : downloads_) {
    SCOPED_TRACE(d.name);
    const std::string target = at(d) + "/" + d.target;
    writeText(target, "earlier\n");
    serve(d, Scripted{.body = d.body, .stallMs = 3000});
    auto tool = startOrvel(home_, d.args, {{"ORVEL_HOST_OVERRIDE", service_.url()}}, home_.home(),
                           {.ignoredSignals = {SIGHUP}});
    ASSERT_TRUE(appears(at(d), "." + d.target + ".tmp-"));
    tool->signal(SIGHUP);
    Ended ended = tool->wait(60);
    EXPECT_FALSE(ended.signalled) << strsignal(ended.code);
    EXPECT_EQ(ended.code, 0) << ended.out;
    if (d.name == "schedules") {
      expectWrittenAsTheAnswerReads("json", d.body, target);
    } else {
      EXPECT_TRUE(readText(target) == d.body);
    }
  }
}

TEST_F(DurableWrites, AFileSizeLimitIsAWriteErrorNotADeath) {
  // Under ulimit -f a write past the limit raises SIGXFSZ, whose default ends the process with
  // the temporary file left behind; ignored, the write fails with EFBIG and is reported.
  const std::string tooLarge = "File too large";
  const std::map<std::string, std::string> wanted = {
      {"map image",
       "error executing map command - error retrieving map image - error writing "
       "image file - "},
      {"device configuration",
       "error downloading device configuration - error writing device configuration to file - "},
      {"schedules", "error writing tasks to file - "},
  };
  for (const Download& d : downloads_) {
    SCOPED_TRACE(d.name);
    const std::string target = at(d) + "/" + d.target;
    writeText(target, "earlier\n");
    const auto before = listDir(at(d));
    serve(d, Scripted{.body = d.body});
    auto tool = startOrvel(home_, d.args, {{"ORVEL_HOST_OVERRIDE", service_.url()}}, home_.home(),
                           {.fileSizeLimit = 64 << 10});
    Ended ended = tool->wait(60);
    EXPECT_FALSE(ended.signalled) << strsignal(ended.code);
    EXPECT_EQ(ended.code, 255);
    const std::string last = lastLine(ended.out);
    EXPECT_EQ(last.rfind(wanted.at(d.name), 0), 0u) << ended.out;
    EXPECT_NE(last.find(tooLarge), std::string::npos) << ended.out;
    EXPECT_EQ(listDir(at(d)), before);
    EXPECT_EQ(readText(target), "earlier\n");
  }
}

#ifdef ORVEL_FAULT_DIRSYNC
TEST_F(DurableWrites, FailedDirectorySyncReportsTheWriteError) {
  // The fault library makes every fsync of a directory fail with EIO; files sync as usual.
  service_.on("GET", "/t/gen.pgm", Scripted{.body = "P5\n1 1\n255\n\x01"});
  service_.on("GET", "/r/export-opc/sys-1", Scripted{.body = "broker: b\n"});
  service_.on("GET", "/r/schedules/", Scripted{.body = "[]"});
  service_.on("POST", "/r/system/", Scripted{.status = 201, .body = R"({"uuid":"sys-2"})"});
  const std::string orvel = home_.orvelDir();
  const std::string eio = "Input/output error";
  struct Case {
    std::vector<std::string> args;
    std::string last;
  };
  const Case cases[] = {
      {{"maps", "-mode=down", "-path=orvel.yaml"},
       "error executing map command - error retrieving map image - error writing image file - "
       "sync maps: " +
           eio},
      {{"setup", "-sim"},
       "error downloading device configuration - error writing device configuration to file - "
       "sync " +
           orvel + ": " + eio},
      {{"pull-schedules"}, "error writing tasks to file - sync " + orvel + ": " + eio},
      {{"init", "-pin=1"}, "error writing configuration to file - sync " + orvel + ": " + eio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunOptions options;
    options.args = c.args;
    options.env = home_.env();
    options.env["LD_PRELOAD"] += std::string(":") + ORVEL_FAULT_DIRSYNC;
    options.env["ORVEL_HOST_OVERRIDE"] = service_.url();
    options.cwd = home_.home();
    RunResult r = runProgram(ORVEL_BINARY, options);
    EXPECT_EQ(r.status, 255);
    ASSERT_FALSE(r.out.empty());
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_EQ(last, c.last + "\n") << r.out;
  }
}
#endif

}  // namespace
}  // namespace orvel::testing
