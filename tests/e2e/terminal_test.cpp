// Text from the service and the code host reaches the console escaped, files keep its bytes, and
// the secret prompt survives job control. The built tool runs against the fake service and a real
// Git server, through pipes and on a pseudo-terminal driven by an interactive shell.

#include "support/terminal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "models/envelope.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/git_server.hpp"
#include "support/process.hpp"
#include "support/samples.hpp"
#include "support/shell_terminal.hpp"

namespace orvel::testing {
namespace {

// What a hostile service sends: a window title (OSC ... BEL), a screen clear, a cursor position
// request (the terminal types its answer into the next prompt), a colour and an erase to the end
// of the line (the kinds of sequence the tool writes itself), a C1 control sequence introducer and
// a C1 next-line, written as JSON escapes ...
const std::string kHostileJson =
    R"(\u001b]0;owned\u0007\u001b[2J\u001b[6n\u001b[31mred\u001b[Kx\u009b6n\u0085)";
// ... the same as bytes ...
const std::string kHostileBytes =
    "\x1b]0;owned\x07\x1b[2J\x1b[6n\x1b[31mred\x1b[Kx\xc2\x9b"
    "6n\xc2\x85";
// ... and what the console shows of it.
const std::string kHostileShown =
    R"(\x1b]0;owned\x07\x1b[2J\x1b[6n\x1b[31mred\x1b[Kx\u009b6n\u0085)";

// The first piece of a hostile sequence that reached the output raw; "" when there is none.
std::string rawHostilePiece(const std::string& out) {
  // Only the sequences the tool writes itself, where it writes them: a prompt's colour at the
  // start of its line and the reset after it, and the progress line's erase at the end of the
  // line it draws or right after the carriage return that takes it away. The same kinds of
  // sequence anywhere else came from outside.
  static const std::regex own("\n\x1b\\[1?;[0-9]+m|\x1b\\[0m|\x1b\\[K(?=[\r\n]|$)|\r\x1b\\[K");
  const std::string rest = std::regex_replace(out, own, "");
  for (const char* piece : {"\x1b", "\x07", "\xc2\x9b", "\xc2\x85", "\x9b", "\xff", "\xfe"}) {
    if (rest.find(piece) != std::string::npos) return piece;
  }
  return "";
}

TEST(ServiceTextOnTheConsole, ControlCharactersAndBadBytesAreShownEscaped) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool enrolled;
    std::function<void(FakeService&, const std::string& work)> arrange;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"help text; line feeds, tabs and CR LF stay",
       {"help"},
       false,
       [](FakeService& s, const std::string&) {
         s.on("GET", "/orvel/help.cli/",
              Scripted{.body = R"({"Value":"Read me )" + kHostileJson +
                               R"(\nline two\r\n\tindented\rover\u007f"})"});
       },
       0,
       "Read me " + kHostileShown + "\nline two\r\n\tindented\\x0dover\\x7f\n"},
      {"legal text",
       {"legal"},
       false,
       [](FakeService& s, const std::string&) {
         s.on("GET", "/orvel/legal.cli/", Scripted{.body = R"({"Value":")" + kHostileJson + "\"}"});
       },
       0,
       kHostileShown + "\n"},
      {"error body, with bytes that are not UTF-8",
       {"help"},
       false,
       [](FakeService& s, const std::string&) {
         s.on("GET", "/orvel/help.cli/",
              Scripted{.status = 503, .body = "down " + kHostileBytes + "\xff\xfe\xc3 end\r\n"});
       },
       255,
       "down " + kHostileShown +
           "\\xff\\xfe\\xc3 end\r\n\n"
           "error retrieving help - server responded with a bad response code - 503 Service "
           "Unavailable\n"},
      {"verification status",
       {"verify"},
       true,
       [](FakeService& s, const std::string&) {
         s.on("POST", "/r/verify/",
              Scripted{.body = seal(R"({"status":"verified )" + kHostileJson + "\"}")});
       },
       0,
       "verified " + kHostileShown + "\n"},
      {"map service error body",
       {"maps", "-mode=down", "-path=orvel.yaml"},
       true,
       [](FakeService& s, const std::string& work) {
         writeText(work + "/orvel.yaml", "fleet: demo\n");
         s.on("GET", "/t/details/", Scripted{.status = 500, .body = kHostileBytes + "\xff"});
       },
       255,
       kHostileShown +
           "\\xff\nerror executing map command - error retrieving configuration from remote FMS - "
           "something went wrong\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    FakeService service;
    TempDir work;
    if (c.enrolled) enrol(home, service.url());
    c.arrange(service, work.path());
    RunOptions options;
    options.args = c.args;
    options.env = {{"ORVEL_HOST_OVERRIDE", service.url()}};
    options.cwd = work.path();
    RunResult r = runOrvel(home, std::move(options));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(rawHostilePiece(r.out + r.err), "");
  }
}

TEST(OperatorTextOnTheConsole, CommandWordsOptionsAndFileNamesAreShownEscaped) {
  // A pasted command line, or a map image named by someone else, can carry escape sequences
  // too: a UTF-8 name can hold the C1 controls CSI (U+009B) and OSC (U+009D).
  const std::string c1Name =
      "floor\xc2\x9b"
      "2J\xc2\x9d"
      "0;owned\x07.pgm";
  FakeHome home;
  FakeService service;
  TempDir work;
  enrol(home, service.url());
  service.on("POST", "/t/upload/", Scripted{.body = "ok"});
  service.on("PATCH", "/t/details/", Scripted{.body = "ok"});
  writeText(work / c1Name, imageBytes(256 << 10));
  writeText(work / "map.yaml",
            "image: \"floor\\u009b2J\\u009d0;owned\\a.pgm\"\nresolution: 0.05\n"
            "origin: [1, 2, 0]\nnegate: 0\noccupied_thresh: 0.65\nfree_thresh: 0.196\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string shown;  // on the terminal
  };
  const Case cases[] = {
      {{"ma\x1b]0;owned\x07ps"}, 255, "Invalid command ma\\x1b]0;owned\\x07ps\r\n"},
      {{"\xc2\x9b"
        "6n"},
       255,
       "Invalid command \\u009b6n\r\n"},
      {{"help", "-x\x1b[2J=1"}, 2, "flag provided but not defined: -x\\x1b[2J\r\n"},
      {{"help",
        "-\xc2\x9b"
        "6n"},
       2,
       "flag provided but not defined: -\\u009b6n\r\n"},
      {{"help", "--=\x1b[2J"}, 2, "bad flag syntax: --=\\x1b[2J\r\n"},
      {{"maps", "-mode=up", "-path=map.yaml"},
       0,
       "floor\\u009b2J\\u009d0;owned\\x07.pgm  256.0 KiB / 256.0 KiB  100%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunOptions options;
    options.args = c.args;
    options.env =
        orvelEnvironment(home, {{"ORVEL_HOST_OVERRIDE", service.url()}, {"TERM", "xterm"}});
    options.cwd = work.path();
    TerminalRun run = runOnTerminal(ORVEL_BINARY, options, {.columns = 200, .outputToo = true});
    EXPECT_EQ(run.status, c.status) << run.terminal;
    EXPECT_NE(run.terminal.find(c.shown), std::string::npos) << run.terminal;
    EXPECT_EQ(rawHostilePiece(run.terminal), "") << run.terminal;
  }
}

std::string fleetWithVehicle(const std::string& type, const std::string& vehicleJson) {
  return R"({"uuid":"fleet-1","fleet":"fleet-a","vehicles":[)" + vehicleJson +
         R"(],"mqtt_id":"m-1","variables":{"site":"plant"},"integration_type":")" + type + "\"}";
}

// setup against the fake service, with the agent repositories on a local Git server that the
// code host's addresses are rewritten to.
class SetupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"public/ros/orvel-agent-ros1.git", "integrations/mir.git"}) {
      repos.create(name);
    }
    // The code host's messages come from pack-objects' error output, relayed as "remote:"
    // sideband text; git reads this hook only from a protected (global or system) file.
    const std::string hook = tools.path() + "/pack-objects-hook";
    writeText(hook, "#!/bin/sh\nprintf 'hostile " + shellOctal(kHostileBytes) +
                        " \\377 end\\n' >&2\nexec \"$@\"\n");
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    writeText(tools.path() + "/gitconfig", "[uploadpack]\n\tpackObjectsHook = " + hook + "\n");
    git = std::make_unique<GitServer>(
        repos.root(),
        GitServerOptions{.requireAuth = false,
                         .backendEnv = {{"GIT_CONFIG_GLOBAL", tools.path() + "/gitconfig"}}});
    const std::string codeHost = "https://" ORVEL_CODE_HOST "/" ORVEL_REPO_ORG "/";
    writeText(home.home() + "/.gitconfig",
              "[url \"" + git->url("") + "\"]\n\tinsteadOf = " + codeHost + "\n");
    std::filesystem::create_directories(workspace());
    enrol(home, service.url(), {.mqttId = "m-1"});
  }

  static std::string shellOctal(const std::string& bytes) {
    std::string out;
    char buf[8];
    for (unsigned char b : bytes) {
      std::snprintf(buf, sizeof buf, "\\%03o", b);
      out += buf;
    }
    return out;
  }

  void serveFleet(const std::string& json, const std::string& deviceConfiguration) {
    service.on("GET", "/r/setup/", Scripted{.body = seal(json)});
    service.on("GET", "/r/export-opc/sys-1", Scripted{.body = deviceConfiguration});
    service.on("POST", "/r/setup/", Scripted{.status = 200});
  }

  // The tool's environment for a setup run.
  std::map<std::string, std::string> toolEnvironment() const {
    return orvelEnvironment(home, {{"ACCESS_TOKEN", kAccessToken},
                                   {"PACKAGE_PATH", workspace()},
                                   {"ROS_VERSION", "1"},
                                   {"CONFIG_PATH", "cfg"}});
  }

  RunResult setup(const std::string& input) {
    RunOptions options;
    options.args = {"setup"};
    options.env = toolEnvironment();
    options.input = input;
    options.cwd = work.path();
    return runProgram(ORVEL_BINARY, options);
  }

  // A script that records its process id, then becomes the tool, so that the shell's job is the
  // tool itself.
  std::string toolScript() const {
    auto quoted = [](const std::string& s) {
      std::string q = "'";
      for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      return q + "'";
    };
    std::string script = "#!/bin/sh\necho $$ > " + quoted(pidFile()) + "\ncd " +
                         quoted(work.path()) + " || exit 1\nexec env -i";
    for (const auto& [k, v] : toolEnvironment()) script += " " + quoted(k + "=" + v);
    script += " " + quoted(ORVEL_BINARY) + " setup\n";
    const std::string path = tools.path() + "/run-tool";
    writeText(path, script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::string pidFile() const { return tools.path() + "/tool.pid"; }
  pid_t toolPid() const { return static_cast<pid_t>(std::stol(readText(pidFile()))); }

  std::string workspace() const { return work.path() + "/ws"; }
  std::string homeConfig() const { return home.orvelDir() + "/config.yaml"; }

  FakeHome home;
  FakeService service;
  RepoStore repos;
  std::unique_ptr<GitServer> git;
  TempDir work;
  TempDir tools;
};

const std::string kHostileVehicle =
    R"({"uuid":"r1)" + kHostileJson + R"(","token":"tok","prefix":"","topics":{}})";

TEST_F(SetupRun, PromptsAndEchoLinesShowServiceTextEscapedAndFilesKeepIt) {
  // A device configuration is stored byte for byte, whatever it holds.
  const std::string device = "device: " + kHostileBytes + "\xff\n";
  serveFleet(fleetWithVehicle("MIR", kHostileVehicle), device);
  // The prefix answer carries what a terminal types in reply to a cursor position request.
  RunResult r = setup("10.0.0.9\x1b[12;1R\nadmin\n" + std::string(kPassword) + "\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string shownUuid = "r1" + kHostileShown;
  for (const std::string& expected : {
           "\n\x1b[;93mVehicle with UUID(" + shownUuid +
               ") improperly configured in Orvel FMS, Missing Ip (prefix). \x1b[0m",
           "\n\x1b[1;96mEnter the Ip (prefix) for vehicle with UUID " + shownUuid + ": \n\x1b[0m",
           std::string("Inputed MIRPrefix:  10.0.0.9\\x1b[12;1R\n"),
           std::string("\n\x1b[1;96mEnter the Username for vehicle with Prefix (Ip) "
                       "10.0.0.9\\x1b[12;1R: \n\x1b[0m"),
       }) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\nnot in:\n" << r.out;
  }
  EXPECT_EQ(rawHostilePiece(r.out + r.err), "") << r.out;
  EXPECT_EQ(r.out.find(kPassword), std::string::npos);

  EXPECT_TRUE(readText(home.orvelDir() + "/device_configuration.yaml") == device);
  // PyYAML, as the robot agents read the file.
  const std::string stored = yamlAsJson(homeConfig());
  EXPECT_NE(stored.find(R"("uuid": "r1)" + kHostileJson + "\""), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("prefix": "10.0.0.9\u001b[12;1R")"), std::string::npos) << stored;
}

TEST_F(SetupRun, CodeHostMessagesAreShownEscaped) {
  serveFleet(fleetWithVehicle("ROS", R"({"uuid":"r1","token":"tok","prefix":"p","topics":{}})"),
             "device\n");
  RunResult r = setup("");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string shown = "hostile " + kHostileShown + " \\xff end\n";
  EXPECT_NE((r.out + r.err).find(shown), std::string::npos) << r.out << r.err;
  EXPECT_EQ(rawHostilePiece(r.out + r.err), "") << r.out << r.err;
}

// ---- on a terminal ----

const std::vector<std::string> kBash = {"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"};
const std::vector<std::string> kDash = {"/bin/dash", "-i"};

TEST_F(SetupRun, ServiceTextReachesATerminalEscaped) {
  serveFleet(fleetWithVehicle("MIR", kHostileVehicle), "device\n");
  ShellTerminal term(kBash, home.home());
  ASSERT_TRUE(term.started()) << term.screen();
  term.type(toolScript() + "\r");
  const std::string shownUuid = "r1" + kHostileShown;
  ASSERT_NE(term.waitFor("Enter the Ip (prefix) for vehicle with UUID " + shownUuid + ": \r\n"),
            std::string::npos)
      << term.screen();
  term.type("10.0.0.9\r");
  ASSERT_NE(term.waitFor("Enter the Username"), std::string::npos) << term.screen();
  term.type("admin\r");
  ASSERT_NE(term.waitFor("Enter the Password"), std::string::npos) << term.screen();
  term.type(std::string(kPassword) + "\r");
  const size_t end = term.waitFor("========== SETUP END ==========");
  ASSERT_NE(end, std::string::npos) << term.screen();
  ASSERT_NE(term.waitFor(ShellTerminal::kPrompt, end), std::string::npos) << term.screen();
  EXPECT_NE(term.screen().find("Vehicle with UUID(" + shownUuid + ") improperly configured"),
            std::string::npos)
      << term.screen();
  EXPECT_EQ(rawHostilePiece(term.screen()), "") << term.screen();
  EXPECT_EQ(term.screen().find(kPassword), std::string::npos);
  term.type("exit\r");
  auto status = term.waitForExit();
  EXPECT_TRUE(status && WIFEXITED(*status)) << term.screen();
}

TEST_F(SetupRun, SecretPromptSurvivesJobControl) {
  serveFleet(
      fleetWithVehicle("MIR", R"({"uuid":"r1","token":"tok","prefix":"10.0.0.5","topics":{}})"),
      "device\n");
  enum class Stop { CtrlZ, CtrlZThenBackground, Sigstop };
  struct Case {
    std::string name;
    std::vector<std::string> shell;
    Stop stop;
  };
  // bash puts its own terminal settings back when a job stops; dash leaves the terminal as the
  // job left it, so only there does the echo after a stop show what the tool did.
  const Case cases[] = {
      {"bash, Ctrl-Z", kBash, Stop::CtrlZ},
      {"dash, Ctrl-Z", kDash, Stop::CtrlZ},
      {"bash, Ctrl-Z then bg", kBash, Stop::CtrlZThenBackground},
      {"dash, Ctrl-Z then bg", kDash, Stop::CtrlZThenBackground},
      {"bash, SIGSTOP", kBash, Stop::Sigstop},
      {"dash, SIGSTOP", kDash, Stop::Sigstop},
  };
  const std::string question = "Enter the Password for vehicle with Prefix (Ip) 10.0.0.5: \r\n";
  const auto patience = ShellTerminal::kPatience;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(homeConfig());
    ShellTerminal term(c.shell, home.home());
    ASSERT_TRUE(term.started()) << term.screen();
    term.type(toolScript() + "\r");
    ASSERT_NE(term.waitFor("Enter the Username"), std::string::npos) << term.screen();
    term.type("admin\r");
    const size_t asked = term.waitFor(question);
    ASSERT_NE(asked, std::string::npos) << term.screen();
    // The question comes once echo is off.
    EXPECT_FALSE(term.echoes());
    const pid_t tool = toolPid();

    if (c.stop == Stop::Sigstop) {
      ::kill(tool, SIGSTOP);
    } else {
      term.type(std::string(1, term.key(VSUSP)));
    }
    ASSERT_TRUE(waitForProcessState(tool, 'T', patience)) << term.screen();
    const size_t stopped = term.waitFor(ShellTerminal::kPrompt, asked);
    ASSERT_NE(stopped, std::string::npos) << term.screen();
    // SIGSTOP cannot be caught, so only the shell can give the echo back then.
    if (c.stop != Stop::Sigstop) {
      EXPECT_TRUE(term.echoes());
    }

    if (c.stop == Stop::CtrlZThenBackground) {
      // Continued behind the shell, the prompt cannot take the terminal and stops again
      // (SIGTTOU) instead of reading or changing it.
      term.type("bg\r");
      ASSERT_NE(term.waitFor(ShellTerminal::kPrompt, stopped + 1), std::string::npos);
      ASSERT_TRUE(waitForProcessState(tool, 'T', patience)) << term.screen();
      EXPECT_EQ(term.screen().find(question, asked + 1), std::string::npos) << term.screen();
    }

    const size_t resumed = term.screen().size();
    term.type("fg\r");
    // Continued in front: echo off again, then the question again.
    ASSERT_NE(term.waitFor(question, resumed), std::string::npos) << term.screen();
    EXPECT_FALSE(term.echoes());
    term.type(std::string(kPassword) + "\r");
    const size_t end = term.waitFor("========== SETUP END ==========", resumed);
    ASSERT_NE(end, std::string::npos) << term.screen();
    ASSERT_NE(term.waitFor(ShellTerminal::kPrompt, end), std::string::npos) << term.screen();
    EXPECT_TRUE(term.echoes());
    EXPECT_EQ(term.screen().find(kPassword), std::string::npos) << term.screen();
    const std::string stored = yamlAsJson(homeConfig());
    EXPECT_NE(stored.find(R"("password": ")" + std::string(kPassword) + "\""), std::string::npos)
        << stored;
    term.type("exit\r");
    auto status = term.waitForExit();
    EXPECT_TRUE(status && WIFEXITED(*status)) << term.screen();
  }
}

}  // namespace
}  // namespace orvel::testing
