// Time limits and where credentials may go, as a user meets them: the built tool against a
// service that drips or goes silent, a code host that accepts the connection and never answers,
// one that cannot be reached, and a mirror on plain http.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include "setup_world.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/git_server.hpp"
#include "support/process.hpp"
#include "support/raw_server.hpp"
#include "support/samples.hpp"
#include "support/silent_server.hpp"
#include "support/ssh_server.hpp"
#include "support/tls.hpp"
#include "support/tree.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::string kStalled =
    "transfer stalled: less than 1 KiB moved in 2 seconds (ORVEL_STALL_TIMEOUT)";
// A scripted delay that outlasts any run: only one of the tool's limits ends the wait, or the
// test's own guard that kills the run and fails the test.
constexpr int kNever = 600000;

struct Timed {
  RunResult result;
  Clock::duration elapsed;
};

Timed timed(const std::function<RunResult()>& run) {
  const auto start = Clock::now();
  RunResult result = run();
  return {std::move(result), Clock::now() - start};
}

// Every client fails a request that moves less than 1 KiB within the stall window, whether the
// service says nothing at all or drips two bytes a second, long before any overall limit.
TEST(StallLimit, ASilentOrDrippingServiceFailsEveryCommand) {
  const std::string dripped(400, 'x');
  const std::string served =
      R"({"image_dir":"maps/","resolution":"0.05","origin":["1","2","0"],"version":"3",)"
      R"("negate":0,"occupied_thresh":"0.65","free_thresh":"0.196","mode":"trinary"})";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string method, path;
    Scripted answer;
    std::string expected;  // the whole output, the stall message in its wrapping
    size_t readRate = 0;   // bytes a second at which the service reads request bodies
  };
  const std::string kMaps = "error executing map command - ";
  std::vector<Case> cases = {
      {"description request, silent",
       {"maps", "-mode=down", "-path=orvel.yaml"},
       "GET",
       "/t/details/",
       Scripted{.delayMs = kNever},
       kMaps +
           "error retrieving configuration from remote FMS - Get \"URL/t/details/\": " + kStalled},
      {"image download, dripping",
       {"maps", "-mode=down", "-path=orvel.yaml"},
       "GET",
       "/t/gen.pgm",
       Scripted{.body = dripped, .bytesPerSecond = 2},
       kMaps + "error retrieving map image - error executing request - Get \"URL/t/gen.pgm\": " +
           kStalled},
      {"image upload, read two bytes a second",
       {"maps", "-mode=up", "-path=map.yaml"},
       "POST",
       "/t/upload/",
       Scripted{.body = "ok"},
       kMaps + "error uploading image - Post \"URL/t/upload/\": " + kStalled,
       2},
      {"description upload, silent",
       {"maps", "-mode=up", "-path=map.yaml"},
       "PATCH",
       "/t/details/",
       Scripted{.delayMs = kNever},
       kMaps + "error uploading image data - Patch \"URL/t/details/\": " + kStalled},
      {"help on the agent client, dripping",
       {"help"},
       "GET",
       "/orvel/help.cli/",
       Scripted{.body = dripped, .bytesPerSecond = 2},
       ""},
      {"verification on the direct client, silent",
       {"verify"},
       "POST",
       "/r/verify/",
       Scripted{.delayMs = kNever},
       "Post \"URL/r/verify/\": " + kStalled},
      {"verification on the TLS-skipping client, silent",
       {"verify", "-skip_tls"},
       "POST",
       "/r/verify/",
       Scripted{.delayMs = kNever},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    FakeHome home;
    enrol(home, service.url());
    TempDir work;
    writeText(work / "orvel.yaml", "fleet: demo\n");
    fs::create_directory(work / "maps");
    writeText(work / "map.yaml", mapDescription("floor.pgm"));
    // For the upload that the service reads slowly: more than the connection's buffers take in.
    writeText(work / "floor.pgm", imageBytes(c.readRate > 0 ? 32 << 20 : 4096));
    auto key = models::parsePublicKeyPem(testKeys().publicPem);
    service.on("GET", "/t/details/", Scripted{.body = *models::encryptEnvelope(*key, served)});
    service.on("PATCH", "/t/details/", Scripted{.body = "ok"});
    service.on("POST", "/t/upload/", Scripted{.body = "ok"});
    service.on(c.method, c.path, c.answer);
    service.setReadRate(c.readRate);
    service.setBodyLimit(1024);

    RunOptions options;
    options.args = c.args;
    options.env = home.env();
    options.env["ORVEL_STALL_TIMEOUT"] = "2";
    options.env["ORVEL_HOST_OVERRIDE"] = service.url();
    options.cwd = work.path();
    Timed run = timed([&] { return runProgram(ORVEL_BINARY, options); });
    EXPECT_EQ(run.result.status, 255) << run.result.out;
    if (!c.expected.empty()) {
      std::string expected = c.expected;
      expected.replace(expected.find("URL"), 3, service.url());
      EXPECT_EQ(run.result.out, expected + "\n");
    } else {
      EXPECT_THAT(run.result.out, HasSubstr(kStalled));
    }
    // The message names the stall limit, not the 10 and 15 second limits of the agent and direct
    // clients (the TLS-skipping and map clients have none): no time needs measuring beyond the
    // window itself, however slow the machine.
    EXPECT_GE(run.elapsed, std::chrono::milliseconds(1900));
    EXPECT_FALSE(fileExists(work / "maps/orvel_map_gen.pgm"));
  }
}

// A name that resolves to 127.0.0.1 through the test's own hosts file, so that only the address
// as written can tell it from a loopback host.
class PlainHttpMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.create("integrations/keenon.git");
    store_.create("public/ros/orvel-agent-ros1.git");
    writeText(hosts_ / "hosts", "127.0.0.1 mirror.example.test\n127.0.0.1 localhost\n");
  }

  // Runs setup with the code host rewritten to base; tells whether a package directory is left.
  RunResult setup(const std::string& type, const std::string& base, bool& packageLeft) {
    SetupWorld world(type);
    world.mirrorCodeHost(base);
    RunResult r =
        runProgram(ORVEL_BINARY, world.options({}, {{"NSS_WRAPPER_HOSTS", hosts_ / "hosts"}}));
    packageLeft =
        fs::exists(world.workspace() + "/keenon") || fs::exists(world.workspace() + "/orvel-agent");
    return r;
  }

  RepoStore store_;
  TempDir hosts_;
};

TEST_F(PlainHttpMirror, TheTokenGoesOnlyToALoopbackHostAsWritten) {
  struct Case {
    std::string name;
    std::string type;
    std::string base;  // with PORT for the server's port
    bool allowed;
    std::string credentials;  // what the server may see; "" for none
  };
  const std::string refusal =
      "error setting up repository - the access token is not sent over plain http "
      "(mirror.example.test): use an https:// address\n";
  const Case cases[] = {
      {"vendor to a remote name", "KEENON", "http://mirror.example.test:PORT/", false, ""},
      {"vendor to localhost", "KEENON", "http://localhost:PORT/", true,
       std::string("orvel-cli:") + kSetupAccessToken},
      {"vendor to 127.0.0.1", "KEENON", "http://127.0.0.1:PORT/", true,
       std::string("orvel-cli:") + kSetupAccessToken},
      {"public agent without credentials", "ROS", "http://mirror.example.test:PORT/", true, ""},
      {"public agent with a password in the address", "ROS",
       "http://reader:pass@mirror.example.test:PORT/", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitServer server(
        store_.root(),
        {.requireAuth = c.type != "ROS", .user = "orvel-cli", .password = kSetupAccessToken});
    std::string base = c.base;
    base.replace(base.find("PORT"), 4, std::to_string(server.port()));
    bool packageLeft = false;
    RunResult r = setup(c.type, base, packageLeft);
    if (c.allowed) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_THAT(r.out, HasSubstr("Repositary cloned to"));
      EXPECT_FALSE(server.requests().empty());
    } else {
      EXPECT_EQ(r.status, 255);
      ASSERT_GE(r.out.size(), refusal.size()) << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - refusal.size()), refusal);
      // Refused before anything was sent, and the clone left nothing behind.
      EXPECT_TRUE(server.requests().empty());
      EXPECT_FALSE(packageLeft);
    }
    for (const auto& request : server.requests()) {
      EXPECT_EQ(request.credentials, request.authorized ? c.credentials : "");
    }
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("pass@")));
  }
}

TEST_F(PlainHttpMirror, AShortTokenIsHiddenOnlyWhereItStandsWhole) {
  // A one-letter token is worth hiding where it stands as a value, but replacing each of its
  // letters in a message would garble the message and tell the token besides.
  GitServer server(store_.root(), {.user = "orvel-cli", .password = "t"});
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string name;
    std::string type;
    std::string base;
    std::string last;
  };
  const Case cases[] = {
      {"token in the refusal's words", "KEENON", "http://mirror.example.test:" + port + "/",
       "error setting up repository - the access token is not sent over plain http "
       "(mirror.example.test): use an https:// address\n"},
      {"token as the address's password", "ROS", "http://t:t@mirror.example.test:" + port + "/",
       "error setting up repository - the access token is not sent over plain http "
       "(mirror.example.test): use an https:// address\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWorld world(c.type);
    world.mirrorCodeHost(c.base);
    RunResult r = runProgram(
        ORVEL_BINARY,
        world.options({}, {{"NSS_WRAPPER_HOSTS", hosts_ / "hosts"}, {"ACCESS_TOKEN", "t"}}));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(lastLine(r.out), c.last) << r.out;
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("***")));
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(":t@")));
    EXPECT_TRUE(server.requests().empty());
  }
}

// A code host that takes the connection and then says nothing holds setup no longer than the
// stall window, over every transport; one that cannot be reached, no longer than the connect limit.
TEST(GitTimeLimits, ASilentOrUnreachableCodeHostEndsSetup) {
  SilentServer silent;
  FullQueue unreachable;
  TempDir certificates;
  const TlsIdentity tls = makeSelfSignedIdentity(certificates.path());
  const std::string silentPort = std::to_string(silent.port());
  const std::string deadPort = std::to_string(unreachable.port());
  struct Case {
    std::string name;
    std::string mirror;  // the code host's rewritten address; "" for none
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string message;
  };
  const std::string kConnect =
      "connection to 127.0.0.1:" + deadPort + " timed out after 2 seconds (ORVEL_CONNECT_TIMEOUT)";
  const Case cases[] = {
      {"http", "http://127.0.0.1:" + silentPort + "/", {}, {}, kStalled},
      {"https", "https://127.0.0.1:" + silentPort + "/", {}, {}, kStalled},
      {"ssh",
       "",
       {{"KEENON_REPO_GIT_URL", "ssh://git@127.0.0.1:" + silentPort + "/keenon.git"}},
       {"-http=false"},
       kStalled},
      {"http, unreachable", "http://127.0.0.1:" + deadPort + "/", {}, {}, kConnect},
      {"ssh, unreachable",
       "",
       {{"KEENON_REPO_GIT_URL", "ssh://git@127.0.0.1:" + deadPort + "/keenon.git"}},
       {"-http=false"},
       kConnect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWorld world("KEENON");
    if (!c.mirror.empty()) world.mirrorCodeHost(c.mirror);
    std::map<std::string, std::string> env = c.env;
    env["ORVEL_STALL_TIMEOUT"] = "2";
    env["ORVEL_CONNECT_TIMEOUT"] = "2";
    env["SSH_KNOWN_HOSTS"] = world.work / "known_hosts";
    const int acceptedBefore = silent.accepted();
    Timed run = timed([&] { return runProgram(ORVEL_BINARY, world.options(c.args, env)); });
    EXPECT_EQ(run.result.status, 255);
    const std::string expected = "error setting up repository - " + c.message + "\n";
    ASSERT_GE(run.result.out.size(), expected.size()) << run.result.out;
    EXPECT_EQ(run.result.out.substr(run.result.out.size() - expected.size()), expected);
    // Without the limits the silent peer holds setup until the run is killed; the message names
    // the limit that ended it.
    EXPECT_GE(run.elapsed, std::chrono::milliseconds(1900));
    EXPECT_FALSE(fs::exists(world.workspace() + "/keenon"));
    if (c.message == kStalled) {
      EXPECT_GT(silent.accepted(), acceptedBefore);
    }
  }
}

// The pull that updates an existing clone has the same limits.
TEST(GitTimeLimits, ASilentCodeHostEndsTheUpdate) {
  RepoStore store;
  store.create("public/ros/orvel-agent-ros1.git");
  SilentServer silent;
  SetupWorld world("ROS");
  const std::string package = world.workspace() + "/orvel-agent";
  runGit({"clone", "-q", store.path("public/ros/orvel-agent-ros1.git"), package},
         world.work.path());
  runGit({"remote", "set-url", "origin",
          "http://127.0.0.1:" + std::to_string(silent.port()) + "/agent.git"},
         package);
  Timed run = timed([&] {
    return runProgram(ORVEL_BINARY, world.options({}, {{"ORVEL_STALL_TIMEOUT", "2"}}));
  });
  EXPECT_EQ(run.result.status, 255);
  EXPECT_THAT(run.result.out, HasSubstr("Repository seems to exist. Trying to update\n"
                                        "error setting up repository - " +
                                        kStalled + "\n"));
  EXPECT_GE(run.elapsed, std::chrono::milliseconds(1900));
  EXPECT_EQ(readText(package + "/README.md"), "agent\n");
}

std::string pktLine(const std::string& payload) {
  char length[5];
  std::snprintf(length, sizeof length, "%04zx", payload.size() + 4);
  return length + payload;
}

// A code host whose list of references never ends holds setup, clone or update, over HTTP or
// SSH, only until 64 MiB have come, and libgit2's memory with it.
TEST(GitSizeLimits, AnEndlessListOfReferencesEndsSetup) {
  const std::string oid(40, 'a');
  const std::string head = oid + " HEAD" + std::string(1, '\0') + "side-band-64k ofs-delta\n";
  const std::string advertisement =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/x-git-upload-pack-advertisement\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: close\r\n\r\n" +
      pktLine("# service=git-upload-pack\n") + "0000" + pktLine(head);
  std::string references;
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "refs/heads/b%06d\n", i);
    references += pktLine(oid + " " + name);
  }
  RawHttpServer endless(advertisement, references);
  // Over SSH the list comes without the HTTP framing, from `yes` in place of git-upload-pack.
  TempDir scripts;
  const std::string script = scripts / "endless-references";
  writeText(script, "printf '" + pktLine(head).substr(0, 4) + oid +
                        " HEAD\\000side-band-64k ofs-delta\\n'\n"
                        "exec yes '" +
                        pktLine(oid + " refs/heads/b000000\n").substr(0, 4) + oid +
                        " refs/heads/b000000'\n");
  SshServer ssh(/*publicKeyLogin=*/true, "sh " + script);

  constexpr uint64_t kLimit = uint64_t{64} << 20;
  const std::string expected =
      "error setting up repository - the code host sent more than 64 MiB before the first "
      "object of the repository (an endless list of references?)\n";
  RepoStore store;
  store.create("public/ros/orvel-agent-ros1.git");
  struct Case {
    std::string name;
    bool update;
    bool overSsh;
  };
  const Case cases[] = {{"clone", false, false}, {"update", true, false}, {"ssh", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWorld world(c.overSsh ? "KEENON" : "ROS");
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const std::string package = world.workspace() + (c.overSsh ? "/keenon" : "/orvel-agent");
    const uint64_t sentBefore = endless.sent();
    if (c.overSsh) {
      writeText(world.work / "known_hosts", ssh.knownHostsLine() + "\n");
      args = {"-http=false"};
      env = {{"KEENON_REPO_GIT_URL", ssh.url("/keenon.git")},
             {"SSH_AUTH_SOCK", ssh.agentSocket()},
             {"SSH_KNOWN_HOSTS", world.work / "known_hosts"}};
    } else if (c.update) {
      runGit({"clone", "-q", store.path("public/ros/orvel-agent-ros1.git"), package},
             world.work.path());
      runGit({"remote", "set-url", "origin", endless.url() + "/agent.git"}, package);
    } else {
      world.mirrorCodeHost(endless.url() + "/");
    }
    // The subject is the size limit: the stall limit is set beyond any run, so that it cannot end
    // the run first (on a busy machine the SSH case once ended with the default minute's stall).
    env["ORVEL_STALL_TIMEOUT"] = "3600";
    RunOptions options = world.options(args, env);
    // 64 MiB of references take a sanitized libgit2 many times longer to take in; the guard is
    // only for a hang.
    options.timeoutSeconds = 280;
    const RunResult r = runProgram(ORVEL_BINARY, options);
    EXPECT_EQ(r.status, 255);
    ASSERT_GE(r.out.size(), expected.size()) << r.out << ssh.log();
    EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected);
    if (!c.overSsh) {
      // What the socket buffers held beyond the limit when the transfer ended.
      EXPECT_GE(endless.sent() - sentBefore, kLimit);
      EXPECT_LT(endless.sent() - sentBefore, kLimit + (32 << 20));
    }
    if (c.update) {
      EXPECT_EQ(readText(package + "/README.md"), "agent\n");
    } else {
      EXPECT_EQ(listDir(world.workspace()), std::set<std::string>{});
    }
  }
}

}  // namespace
}  // namespace orvel::testing
