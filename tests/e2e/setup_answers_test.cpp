// setup's answers end to end: ACCESS_TOKEN reaches the code host but no child process, standard
// input is read only for a question that needs it and is never waited on for ever, and a robot's
// login is never shown.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "setup_world.hpp"
#include "support/git_server.hpp"
#include "support/process.hpp"
#include "support/raw_server.hpp"
#include "support/samples.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMirUser = "mir-user-7c41";

// The agent repositories behind the code host's addresses, as a plant mirror serves them: the
// public agent without credentials, the vendor agents only for the access token.
class CodeHost {
 public:
  explicit CodeHost(const SetupWorld& world) {
    for (const char* name :
         {"public/ros/orvel-agent-ros1.git", "integrations/otto.git", "integrations/mir.git"}) {
      store.create(name);
    }
    const std::string host = "https://" ORVEL_CODE_HOST "/" ORVEL_REPO_ORG "/";
    world.gitConfig("[url \"" + open.url("public/") + "\"]\n\tinsteadOf = " + host +
                    "public/\n[url \"" + closed.url("integrations/") +
                    "\"]\n\tinsteadOf = " + host + "integrations/\n");
  }

  RepoStore store;
  GitServer open{store.root(), {.requireAuth = false}};
  GitServer closed{store.root(), {.password = kSetupAccessToken}};
};

std::string answersWithToken() {
  return R"({"access_token":")" + std::string(kSetupAccessToken) +
         R"(","vehicles":{"r1":{"address":"10.0.0.21","user":")" + kMirUser + R"(","password":")" +
         kPassword + R"("}}})";
}

void expectNoSecretIn(const RunResult& r) {
  for (const char* secret : {kSetupAccessToken, kPassword, kMirUser}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " printed:\n" << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " printed:\n" << r.err;
  }
}

struct OpenInputRun {
  RunResult result;
  int unread = -1;  // bytes the tool left in its standard input
};

// Runs the tool with a pipe as standard input that holds written and is never closed, as an ssh
// session or a CI step leaves it; waits options.timeoutSeconds at most, then kills it.
OpenInputRun runWithOpenInput(const RunOptions& options, const std::string& written) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Small enough for the pipe's buffer: the write does not wait for a reader.
  if (::write(in[1], written.data(), written.size()) != static_cast<ssize_t>(written.size())) {
    throw std::runtime_error("write to the pipe failed");
  }
  TempDir output;
  const int out = ::open((output / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err = ::open((output / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const ExecPlan plan(ORVEL_BINARY, options);
  const pid_t pid = spawnProgram(plan, options, in[0], out, err);
  ::close(out);
  ::close(err);

  OpenInputRun run;
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (ended < 0) throw std::runtime_error("pidfd_open failed");
  pollfd wait{ended, POLLIN, 0};
  const int ready = ::poll(&wait, 1, options.timeoutSeconds * 1000);
  ::close(ended);
  if (ready <= 0) {
    ::kill(-pid, SIGKILL);
    run.result.timedOut = true;
    ADD_FAILURE() << "still running after " << options.timeoutSeconds << " s";
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (run.result.timedOut) run.result.status = -1;
  ::ioctl(in[0], FIONREAD, &run.unread);
  ::close(in[0]);
  ::close(in[1]);
  run.result.out = readText(output / "out");
  run.result.err = readText(output / "err");
  return run;
}

// The git probe runs whatever `git` comes first in the search path; the token reaches the code
// host, which takes no other, but not that program, wherever the token came from.
TEST(SetupAnswers, NoChildProcessGetsTheAccessToken) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string input;
  };
  const Case cases[] = {
      {"in the user's environment", {}, {}, ""},
      {"on standard input only", {"-json"}, {{"ACCESS_TOKEN", ""}}, answersWithToken()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWorld world("OTTO");
    CodeHost host(world);
    TempDir bin;
    const std::string seen = bin / "git.env";
    writeText(bin / "git", "#!/bin/sh\nenv > '" + seen + "'\nexit 1\n");
    ASSERT_EQ(::chmod((bin / "git").c_str(), 0755), 0);
    auto env = c.env;
    env["PATH"] = bin.path() + ":" + kDefaultSearchPath;
    RunOptions options = world.options(c.args, env);
    options.input = c.input;
    const RunResult r = runProgram(ORVEL_BINARY, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fileExists(world.workspace() + "/otto/README.md"));
    ASSERT_TRUE(fileExists(seen)) << "the git in the search path was not run";
    const std::string environment = readText(seen);
    EXPECT_EQ(environment.find("ACCESS_TOKEN"), std::string::npos) << environment;
    EXPECT_EQ(environment.find(kSetupAccessToken), std::string::npos) << environment;
    expectNoSecretIn(r);
  }
}

// With -json, standard input is read only for a question: the MIR logins, or the token of a
// vendor agent when the environment has none. When one needs it, a standard input that stays open
// and silent ends the run after ORVEL_ANSWERS_TIMEOUT, before anything is written.
TEST(SetupAnswers, StandardInputIsReadOnlyForAQuestionAndNotForEver) {
  const std::string nothingArrived =
      "no answers arrived on standard input within 1 second (ORVEL_ANSWERS_TIMEOUT); give them "
      "there, or run with </dev/null";
  const std::string notEnded =
      "the answers on standard input did not end within 1 second (ORVEL_ANSWERS_TIMEOUT); close "
      "standard input after them, or run with </dev/null";
  const std::string answers = answersWithToken();
  struct Case {
    std::string name;
    std::string type;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string written;  // on standard input, which then stays open
    std::string error;    // empty: the run succeeds and leaves standard input unread
    std::string package;  // the agent's package directory
  };
  const Case cases[] = {
      {"-sim asks nothing", "OTTO", {"-sim"}, {{"ACCESS_TOKEN", ""}}, answers, "", "otto"},
      {"the token is in the environment", "OTTO", {}, {}, answers, "", "otto"},
      {"the public agent needs no token",
       "ROS",
       {},
       {{"ACCESS_TOKEN", ""}},
       answers,
       "",
       "orvel-agent"},
      {"the vendor agent needs a token",
       "OTTO",
       {},
       {{"ACCESS_TOKEN", ""}},
       "",
       nothingArrived,
       "otto"},
      {"the MIR logins are asked", "MIR", {}, {}, "", nothingArrived, "mir"},
      {"answers that never end",
       "MIR",
       {},
       {},
       answers.substr(0, answers.size() - 4),
       notEnded,
       "mir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWorld world(c.type);
    CodeHost host(world);
    auto env = c.env;
    env["ORVEL_ANSWERS_TIMEOUT"] = "1";
    auto args = c.args;
    args.insert(args.begin(), "-json");
    const OpenInputRun run = runWithOpenInput(world.options(args, env), c.written);
    const RunResult& r = run.result;
    expectNoSecretIn(r);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(run.unread, static_cast<int>(c.written.size()));
      EXPECT_NE(r.out.find(R"("ok":true)"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_EQ(lastLine(r.err), c.error + "\n") << r.err;
    EXPECT_NE(r.out.find(R"("ok":false)"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(world.workspace() + "/" + c.package));
    EXPECT_FALSE(fileExists(world.home.orvelDir() + "/config.yaml"));
  }
}

// The address a robot is reached at is echoed; its user name, like its password, gets the label
// alone, whether typed or given as JSON.
TEST(SetupAnswers, TheMirLoginIsNeverShown) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {
      {"typed", {}, "10.0.0.21\n" + std::string(kMirUser) + "\n" + kPassword + "\n"},
      {"given as JSON", {"-json"}, answersWithToken()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWorld world("MIR");
    CodeHost host(world);
    RunOptions options = world.options(c.args);
    options.input = c.input;
    const RunResult r = runProgram(ORVEL_BINARY, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string& console = c.args.empty() ? r.out : r.err;
    for (const char* line :
         {"Inputed MIRPrefix:  10.0.0.21\n", "Inputed Username: \n", "Inputed Password: \n"}) {
      EXPECT_NE(console.find(line), std::string::npos) << line << "missing:\n" << console;
    }
    expectNoSecretIn(r);
    EXPECT_NE(readText(world.home.orvelDir() + "/config.yaml").find(kMirUser), std::string::npos);
  }
}

// init still takes its PIN from the answers when -pin is not given, and a standard input that
// stays open and silent ends it before any request, as it ends setup.
TEST(InitAnswers, ThePinComesFromStandardInputWithinTheLimit) {
  struct Case {
    std::string name;
    std::string written;
    bool closed;        // standard input ends after written
    std::string error;  // empty: the PIN is sent
  };
  const Case cases[] = {
      {"given and closed", R"({"pin":"482913"})", true, ""},
      {"open and silent", "", false,
       "no answers arrived on standard input within 1 second (ORVEL_ANSWERS_TIMEOUT); give them "
       "there, or run with </dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    RawHttpServer service(
        "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    RunOptions options;
    options.args = {"init", "-json"};
    options.env = orvelEnvironment(
        home, {{"ORVEL_HOST_OVERRIDE", service.url()}, {"ORVEL_ANSWERS_TIMEOUT", "1"}});
    options.input = c.written;
    const RunResult r =
        c.closed ? runProgram(ORVEL_BINARY, options) : runWithOpenInput(options, c.written).result;
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    const auto heads = service.heads();
    if (c.error.empty()) {
      ASSERT_EQ(heads.size(), 1u);
      EXPECT_NE(heads[0].find("\r\nX-Orvel-Pin: 482913\r\n"), std::string::npos) << heads[0];
      EXPECT_EQ(lastLine(r.err), "Wrong PIN\n") << r.err;
    } else {
      EXPECT_TRUE(heads.empty());
      EXPECT_EQ(lastLine(r.err), c.error + "\n") << r.err;
    }
  }
}

}  // namespace
}  // namespace orvel::testing
