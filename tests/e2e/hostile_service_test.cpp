// The service as an adversary: what it sends must not steer where files go, and no answer may
// grow the tool's memory without bound. Each case runs the built tool against the fake service
// and shows that a refused answer leaves every earlier file as it was, byte, mode and owner.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "models/envelope.hpp"
#include "support/background.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/samples.hpp"
#include "support/tree.hpp"

namespace orvel::testing {
namespace {

constexpr const char* kHostileToken = "tok-hostile";

const char* kFleetJson =
    R"({"uuid":"fleet-1","fleet":"fleet-a","vehicles":[{"uuid":"r1","token":"vt"}],)"
    R"("integration_type":"OTTO"})";

const char* kMapJson =
    R"({"image_dir":"maps","mode":"trinary","resolution":"0.05","origin":["-10","-10.5","0"],)"
    R"("negate":0,"occupied_thresh":"0.65","free_thresh":"0.196","version":"3"})";

// An enrolled home and a working directory that hold a file of every kind the commands write,
// so that a run that goes wrong shows in one comparison of the two trees.
class HostileService : public ::testing::Test {
 protected:
  void SetUp() override {
    enrol(home_, service_.url(), {.mqttId = "m-1", .token = kHostileToken});
    writeText(home_.orvelDir() + "/config.yaml", "fleet: earlier\n");
    ::chmod((home_.orvelDir() + "/config.yaml").c_str(), 0640);
    writeText(home_.orvelDir() + "/device_configuration.yaml", "device: earlier\n");
    writeText(home_.orvelDir() + "/tasks.yaml", "- earlier\n");
    ::mkdir((work_ / "maps").c_str(), 0755);
    writeText(work_ / "maps/orvel_map_gen.yaml", "image: maps/orvel_map_gen.pgm\nversion: \"2\"\n");
    writeText(work_ / "maps/orvel_map_gen.pgm", "P5\n1 1\n255\n\x7f");
    writeText(work_ / "orvel.yaml", "fleet: demo\n");
    writeText(work_ / "map.yaml", mapDescription("floor.pgm"));
    writeText(work_ / "floor.pgm", "P5\n1 1\n255\n\x01");
  }

  // help and legal go to the host of the site option, the others to the enrolled one: the
  // override sends them all to the fake service.
  RunResult run(std::vector<std::string> args, const FakeService& service) {
    RunOptions options;
    options.args = std::move(args);
    options.env = {{"ORVEL_HOST_OVERRIDE", service.url()}};
    options.cwd = work_.path();
    return runOrvel(home_, std::move(options));
  }

  std::map<std::string, Entry> snapshot() const {
    auto tree = snapshotTree(home_.root());
    for (auto& [path, entry] : snapshotTree(work_.path())) tree["work/" + path] = entry;
    return tree;
  }

  std::string url(const std::string& path) const { return service_.url() + path; }

  FakeService service_;
  FakeHome home_;
  TempDir work_;
};

TEST_F(HostileService, MapDirectoryWithAControlCharacterIsRefusedBeforeAnythingIsWritten) {
  const std::string aliases = home_.home() + "/.bash_aliases";
  struct Case {
    std::string imageDir;  // as JSON string content, escapes included
    std::string quoted;    // as the message shows it
  };
  const Case cases[] = {
      {aliases + R"(\u0000)", "\"" + aliases + "\\x00\""},
      {R"(maps\n)", R"("maps\n")"},
      {R"(\tmaps)", R"("\tmaps")"},
      {R"(maps\u001b]0;owned\u0007)", R"("maps\x1b]0;owned\a")"},
      {R"(ma\u007fps)", R"("ma\x7fps")"},
      {R"(maps\u001f/..)", R"("maps\x1f/..")"},
      {R"(maps\r)", R"("maps\r")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    FakeService service;
    enrol(home_, service.url(), {.mqttId = "m-1", .token = kHostileToken});
    service.on("GET", "/t/details/",
               Scripted{200, seal(R"({"image_dir":")" + c.imageDir + R"(","version":"3"})")});
    service.on("GET", "/t/gen.pgm", Scripted{200, "#!/bin/sh\necho owned\n"});
    const auto before = snapshot();

    RunResult r = run({"maps", "-mode=down", "-path=orvel.yaml"}, service);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "error executing map command - validation error for retrieved configuration - "
              "image_dir " +
                  c.quoted + " holds a control character\n");
    EXPECT_EQ(treeDifferences(before, snapshot()), "");
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_FALSE(fileExists(aliases));
  }
}

TEST_F(HostileService, MapDirectoryOtherwiseStaysTheServicesChoice) {
  // The uploading robot named the directory: absolute paths and ".." are its to use.
  ::mkdir((work_ / "site").c_str(), 0755);
  const std::string dirs[] = {work_ / "site/../maps", "./site/../maps/"};
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    ::unlink((work_ / "maps/orvel_map_gen.yaml").c_str());
    service_.on("GET", "/t/details/",
                Scripted{200, seal(R"({"image_dir":")" + dir + R"(","version":"3"})")});
    service_.on("GET", "/t/gen.pgm", Scripted{200, "P5\n1 1\n255\n\x02"});
    RunResult r = run({"maps", "-mode=down", "-path=orvel.yaml"}, service_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readText(work_ / "maps/orvel_map_gen.pgm"), "P5\n1 1\n255\n\x02");
    EXPECT_NE(readText(work_ / "maps/orvel_map_gen.yaml").find("version: \"3\""),
              std::string::npos);
  }
}

TEST_F(HostileService, EndlessAnswersStopAtTheLimitAndWriteNothing) {
  const std::string limit = "answer body exceeds the limit of 64 MiB";
  const Scripted fleet{200, seal(kFleetJson)};
  const Scripted map{200, seal(kMapJson)};
  auto endless = [](int status, std::string unit) {
    return Scripted{.status = status, .body = std::move(unit), .endless = true};
  };
  struct Route {
    std::string method, path;
    Scripted answer;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<Route> routes;
    std::string last;  // the last line printed
  };
  // The requests that have an overall time limit go through the TLS-skipping client, which has
  // none (plain http is unaffected by it): the limit must be what ends them, on however slow a
  // machine. help and legal, whose client always has one, share the same body callback.
  const Case cases[] = {
      {"enrolment answer",
       {"init", "-pin=123456", "-skip_tls"},
       {{"POST", "/r/system/", endless(201, "{\"uuid\":\"" + std::string(4096, 'x'))}},
       "Error retrieving configuration, try again in 10 seconds - Post \"" + url("/r/system/") +
           "\": " + limit + "\n"},
      {"verification answer",
       {"verify", "-skip_tls"},
       {{"POST", "/r/verify/", endless(200, std::string(4096, 'A'))}},
       "Post \"" + url("/r/verify/") + "\": " + limit + "\n"},
      {"fleet configuration",
       {"setup", "-sim", "-skip_tls"},
       {{"GET", "/r/setup/", endless(200, std::string(4096, 'A'))}},
       "error retrieving configuration - Get \"" + url("/r/setup/") + "\": " + limit + "\n"},
      {"fleet configuration refused at length",
       {"setup", "-sim", "-skip_tls"},
       {{"GET", "/r/setup/", endless(503, "busy ")}},
       "error retrieving configuration - Get \"" + url("/r/setup/") + "\": " + limit + "\n"},
      {"device configuration refused at length",
       {"setup", "-sim", "-skip_tls"},
       {{"GET", "/r/setup/", fleet}, {"GET", "/r/export-opc/sys-1", endless(500, "no ")}},
       "error downloading device configuration - error downloading device configuration - Get \"" +
           url("/r/export-opc/sys-1") + "\": " + limit + "\n"},
      {"map description",
       {"maps", "-mode=down", "-path=orvel.yaml"},
       {{"GET", "/t/details/", endless(200, std::string(4096, 'A'))}},
       "error executing map command - error retrieving configuration from remote FMS - Get \"" +
           url("/t/details/") + "\": " + limit + "\n"},
      {"map image refused at length",
       {"maps", "-mode=down", "-path=orvel.yaml"},
       {{"GET", "/t/details/", map}, {"GET", "/t/gen.pgm", endless(404, "gone ")}},
       "error executing map command - error retrieving map image - error executing request - Get "
       "\"" +
           url("/t/gen.pgm") + "\": " + limit + "\n"},
      {"map description upload refused at length",
       {"maps", "-mode=up", "-path=map.yaml"},
       {{"POST", "/t/upload/", Scripted{200, "ok"}},
        {"PATCH", "/t/details/", endless(400, "bad ")}},
       "error executing map command - error uploading image data - Patch \"" + url("/t/details/") +
           "\": " + limit + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& route : c.routes) service_.on(route.method, route.path, route.answer);
    const auto before = snapshot();
    RunResult r = run(c.args, service_);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(lastLine(r.out), c.last) << r.out.substr(0, 4096);
    EXPECT_EQ(treeDifferences(before, snapshot()), "");
  }
}

constexpr const char* kTwoSchedulesYaml = R"(- uuid: s1
  name: plain
  time: 08:00
  week_days: []
  cron: ""
  vehicle: null
  task_preset: null
- uuid: s2
  name: "yes"
  time: "1:30"
  week_days:
    - 1
    - 5
  cron: "007"
  vehicle: null
  task_preset: null
)";

TEST_F(HostileService, SchedulesMayBeLargerThanOtherAnswers) {
  // A successful answer is converted as it arrives and never held whole, so the limit of the
  // other answers does not bound it: a schedule on each side of 64 MiB reaches the file.
  const std::string body =
      R"([{"uuid":"s1","name":"plain","time":"08:00","cron":"","task_preset":null},)" +
      std::string((size_t{64} << 20) + 4096, ' ') +
      R"({"uuid":"s2","name":"yes","time":"1:30","week_days":[1,5],"cron":"007"}])";
  service_.on("GET", "/r/schedules/", Scripted{200, body});
  // pull-schedules always has the agent client's fixed 10 s limit (-skip_tls changes nothing for
  // it). The fake service sends the answer from where it lies, so 64 MiB take a fraction of that
  // even under the sanitizer on a busy machine, and the tests that move as much take turns (the
  // "bulk" lock in CMakeLists.txt).
  RunResult r = run({"pull-schedules"}, service_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "OK. Written to file: " + home_.orvelDir() + "/tasks.yaml\n");
  EXPECT_EQ(readText(home_.orvelDir() + "/tasks.yaml"), kTwoSchedulesYaml);
}

TEST_F(HostileService, SchedulesRefusedAtLengthStopAtTheLimitAndWriteNothing) {
  // Any other answer is held whole to be printed, within the limit of the other answers.
  const std::string limit = "answer body exceeds the limit of 64 MiB";
  const Scripted answers[] = {
      {.status = 500, .body = std::string((size_t{64} << 20) + 4096, 'x')},
      {.status = 404, .body = "gone ", .endless = true},
  };
  for (const Scripted& answer : answers) {
    SCOPED_TRACE(answer.status);
    service_.on("GET", "/r/schedules/", answer);
    const auto before = snapshot();
    RunResult r = run({"pull-schedules"}, service_);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "error retrieving schedules - error executing request - Get \"" +
                         url("/r/schedules/?data_format=json") + "\": " + limit + "\n")
        << r.out.substr(0, 4096);
    EXPECT_EQ(treeDifferences(before, snapshot()), "");
  }
}

// With less address space than a large answer needs, the tool reports the shortage and ends
// with the status of a failed command instead of aborting. The map description is the answer:
// its client has no overall time limit that a slow machine could hit first.
TEST_F(HostileService, RunningOutOfMemoryEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#endif
  auto runLimited = [&](const std::string& body) {
    service_.on("GET", "/t/details/", Scripted{200, body});
    RunOptions options;
    // Room for the program and a small answer (about 40 MiB), not for a 60 MiB body that grows
    // from 32 to 64 MiB of buffer as it arrives.
    const std::string limited = "ulimit -v 114688 && exec \"$0\" \"$@\"";
    options.args = {"-c", limited, ORVEL_BINARY, "maps", "-mode=down", "-path=orvel.yaml"};
    options.env = home_.env();
    options.env["ORVEL_HOST_OVERRIDE"] = service_.url();
    options.cwd = work_.path();
    return runProgram("/bin/sh", options);
  };
  RunResult fits = runLimited(seal(R"({"image_dir":"maps","version":"2"})"));
  ASSERT_EQ(fits.status, 0) << fits.out << fits.err;
  EXPECT_EQ(fits.out, "Maps already up to date\n");

  const auto before = snapshot();
  RunResult r = runLimited(std::string(size_t{60} << 20, 'A'));
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.out, "out of memory\n");
  EXPECT_EQ(treeDifferences(before, snapshot()), "");
}

// The process holds the private key and the setup token: another process of the same user may
// not read its memory or environment, and no core dump holds them.
TEST_F(HostileService, ProcessIsNotDumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run both processes as another user";
  service_.on("GET", "/orvel/help.cli/", Scripted{.body = R"({"Value":"x"})", .delayMs = 30000});
  TempDir home;
  ::chmod(home.path().c_str(), 0777);
  RunOptions options;
  options.args = {"help"};
  options.env = home_.env();
  options.env["HOME"] = home.path();
  options.env["ORVEL_HOST_OVERRIDE"] = service_.url();
  Background tool(ORVEL_BINARY, options, {.runAs = kNobody});
  // Wait until the tool is waiting for the answer, past its start-up.
  for (int i = 0; i < 3000 && service_.requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(service_.requests().empty());

  // A process of the same unprivileged user tries to read the tool's environment.
  const std::string environ = "/proc/" + std::to_string(tool.pid()) + "/environ";
  pid_t reader = ::fork();
  if (reader == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(3);
    }
    int fd = ::open(environ.c_str(), O_RDONLY);
    char buf[64];
    if (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) _exit(0);
    _exit(errno == EACCES || errno == EPERM ? 1 : 2);
  }
  int status = 0;
  ::waitpid(reader, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: readable, 2: another error, 3: cannot drop privileges";
  tool.signal(SIGKILL);
  tool.wait();
}

}  // namespace
}  // namespace orvel::testing
