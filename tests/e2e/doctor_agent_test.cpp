// doctor end to end, the agent: the state of its repository and the address it comes from, its
// files open to others and the hints that name them, and SSH access for SSH addresses.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "doctor_fixture.hpp"
#include "support/ssh_server.hpp"
#include "support/tree.hpp"

namespace orvel::testing {
namespace {

// Each case damages a fresh clone in one way, runs doctor and looks at the agent-repo line alone.
// The exit status separates the marks: a warning leaves it at 0, while a single failed check makes
// it 255. doctor() itself also checks the report's order, its summary and that no secret is
// printed.
TEST_F(Doctor, AgentRepositoryState) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string mark;
    std::string mentions;
    int status;
  };
  const Case cases[] = {
      {"clean", [] {}, "[ ok ]", "no local changes", 0},
      {"local change", [this] { writeText(package() + "/README.md", "changed by hand\n"); },
       "[warn]", "1 tracked file changed locally", 0},
      {"origin differs",
       [this] {
         // Only the clone's recorded address changes. The expected one still comes from
         // KEENON_REPO_HTTP_URL, which doctor() sets to keenon.git, so the two differ.
         runGit({"remote", "set-url", "origin", repos.path("other.git")}, package());
       },
       "[FAIL]", "origin is " + repos.path("other.git") + ", expected " + repos.path("keenon.git"),
       255},
      {"behind its upstream",
       [this] {
         // The commit lands in the shared repository after the clone was made, and the fetch moves
         // only origin/main. The local branch therefore stays exactly one commit behind. Later
         // cases clone the newer commit and start level again.
         repos.commit("keenon.git", {.message = "Newer agent\n", .file = "new.txt"});
         runGit({"fetch", "-q", "origin"}, package());
       },
       "[warn]", "1 commit behind origin/main", 0},
      {"not a repository", [this] { std::filesystem::remove_all(package() + "/.git"); }, "[FAIL]",
       "is not a Git repository", 255},
  };
  enrolHere();
  serveHealthy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Git refuses to clone into a directory that has content, and a leftover change would leak
    // into the next case. On the first pass nothing is there, which remove_all accepts.
    std::filesystem::remove_all(package());
    cloneAgent();
    c.change();
    DoctorRun run = doctor();
    EXPECT_EQ(run.result.status, c.status) << run.result.out;
    EXPECT_EQ(run.report["agent-repo"].mark, c.mark) << run.report["agent-repo"].text;
    EXPECT_NE(run.report["agent-repo"].text.find(c.mentions), std::string::npos)
        << run.report["agent-repo"].text;
  }
}

TEST_F(Doctor, AgentRepositoryAddressFollowsInsteadOfRules) {
  // A plant mirror: the code host's address is rewritten to a local one by the user's Git
  // configuration, as setup's clone would have it.
  enrolHere();
  // The fleet's type decides which agent is expected: with ROS it is looked for in orvel-agent,
  // not in the keenon directory that package() names.
  serveHealthy("ROS");
  repos.create("mirror/orvel-agent-ros1.git");
  const std::string agent = workspace() + "/orvel-agent";
  runGit({"clone", "-q", repos.path("mirror/orvel-agent-ros1.git"), agent}, work.path());
  // Git swaps the matching prefix and keeps the rest, so the expected https address ending in
  // /public/ros/orvel-agent-ros1.git becomes the mirror's path plus orvel-agent-ros1.git, which is
  // the clone's origin.
  writeText(home.home() + "/.gitconfig", "[url \"" + repos.path("mirror/") +
                                             "\"]\n\tinsteadOf = https://" ORVEL_CODE_HOST
                                             "/" ORVEL_REPO_ORG "/public/ros/\n");
  DoctorRun run = doctor();
  EXPECT_EQ(run.report["agent-repo"].mark, "[ ok ]") << run.report["agent-repo"].text;
  EXPECT_NE(run.report["agent-repo"].text.find(agent), std::string::npos);

  // The clone stays as it was and only the rule goes, so the failure shows that the earlier match
  // came from the rewrite.
  writeText(home.home() + "/.gitconfig", "");
  DoctorRun without = doctor();
  EXPECT_EQ(without.report["agent-repo"].mark, "[FAIL]") << without.report["agent-repo"].text;
  EXPECT_NE(
      without.report["agent-repo"].text.find("expected https://" ORVEL_CODE_HOST "/" ORVEL_REPO_ORG
                                             "/public/ros/orvel-agent-ros1.git"),
      std::string::npos)
      << without.report["agent-repo"].text;
}

// Only the last octal digit matters: 0640 ends in 0 and passes although the group may read, while
// 0644 and 0604 end in 4 and fail.
TEST_F(Doctor, AgentFilesOpenToOthersFail) {
  struct Case {
    std::string name;
    std::string file;  // below the home directory, or the package
    mode_t mode;
    std::string mark;
    int status;
  };
  enrolHere();
  serveHealthy();
  const std::string inPackage = "config/config.yaml";
  const Case cases[] = {
      {"private", inPackage, 0600, "[ ok ]", 0},
      {"group may read", inPackage, 0640, "[ ok ]", 0},
      {"others may read", inPackage, 0644, "[FAIL]", 255},
      {"split file", "config/config-r1.yaml", 0604, "[FAIL]", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // cloneAgent() writes config.yaml with mode 0600, so in the split-file case the extra file is
    // the only one open to others.
    std::filesystem::remove_all(package());
    cloneAgent();
    const std::string path = package() + "/" + c.file;
    writeText(path, std::string("token: ") + kVehicleToken + "\n");
    // An explicit chmod gives the exact mode, whatever the umask made of the new file.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    DoctorRun run = doctor();
    EXPECT_EQ(run.result.status, c.status) << run.result.out;
    EXPECT_EQ(run.report["agent-files"].mark, c.mark) << run.report["agent-files"].text;
    if (c.mark == "[FAIL]") {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_NE(run.report["agent-files"].text.find(path + " (mode " + mode + ")"),
                std::string::npos)
          << run.report["agent-files"].text;
      // Compared whole, so the hint may name no file but the open one.
      EXPECT_EQ(run.report["agent-files"].hint, "chmod o-rwx " + path);
    }
  }
  // The configuration that setup -sim and the MIR family keep in ~/.orvel counts as well.
  std::filesystem::remove_all(package());
  // The new clone drops the open split file of the last case, leaving the one in the home
  // directory as the only cause of a failure.
  cloneAgent();
  const std::string home_config = home.orvelDir() + "/config.yaml";
  writeText(home_config, "password: secret\n");
  ASSERT_EQ(::chmod(home_config.c_str(), 0666), 0);
  DoctorRun run = doctor();
  EXPECT_EQ(run.report["agent-files"].mark, "[FAIL]");
  EXPECT_NE(run.report["agent-files"].text.find(home_config), std::string::npos);
}

TEST_F(Doctor, HintsHoldNamesAsOneShellWordEach) {
  // File names come from vehicle identifiers that the service chooses; the hint is a command that
  // an operator pastes into a shell.
  enrolHere();
  serveHealthy();
  cloneAgent();
  // Unquoted, the first name would end the chmod at its semicolon and run touch. The second holds
  // a single quote, which would close plain single quoting and expose the command substitution
  // after it.
  const std::string names[] = {"config-v1;touch HINT-RAN;x.yaml",
                               "config-it's $(touch HINT-RAN).yaml"};
  for (const std::string& name : names) {
    const std::string path = package() + "/config/" + name;
    writeText(path, std::string("token: ") + kVehicleToken + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  DoctorRun run = doctor();
  const std::string hint = run.report["agent-files"].hint;
  // Checked before the text goes to a shell, so that a hint of another kind stops the test instead
  // of being run.
  ASSERT_EQ(hint.rfind("chmod o-rwx ", 0), 0u) << run.result.out;

  TempDir pasted;
  RunOptions shell;
  shell.args = {"-c", hint};
  // touch is given a relative name, so a command that escaped its quoting would leave HINT-RAN in
  // this empty directory, where the test looks for it.
  shell.cwd = pasted.path();
  RunResult r = runProgram("/bin/sh", shell);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fileExists(pasted / "HINT-RAN")) << hint;
  for (const std::string& name : names) {
    // 0644 without the bits for others is 0640. Both files must have changed, which shows that
    // each name reached chmod whole, as one word.
    EXPECT_EQ(modeOf(package() + "/config/" + name), 0640u) << hint;
  }
}

TEST_F(Doctor, SshAccessIsCheckedOnlyForSshAddresses) {
  enrolHere();
  serveHealthy();
  cloneAgent();
  SshServer server;
  const std::string knownHosts = work / "known_hosts";
  // The comment line ahead of the entry checks that the lookup passes over lines that hold no key.
  writeText(knownHosts, "# comment\n" + server.knownHostsLine() + "\n");
  const std::string sshUrl = server.url(repos.path("keenon.git"));
  // With -http=false the expected address is the SSH one, so the origin must match it for
  // agent-repo to pass below.
  runGit({"remote", "set-url", "origin", sshUrl}, package());
  std::map<std::string, std::string> ssh{{"KEENON_REPO_GIT_URL", sshUrl},
                                         {"SSH_AUTH_SOCK", server.agentSocket()},
                                         {"SSH_KNOWN_HOSTS", knownHosts}};

  DoctorRun over = doctor({"-http=false"}, ssh);
  EXPECT_EQ(over.result.status, 0) << over.result.out;
  EXPECT_EQ(over.report["ssh"].mark, "[ ok ]") << over.report["ssh"].text;
  EXPECT_NE(over.report["ssh"].text.find("holds 1 key"), std::string::npos);
  EXPECT_NE(over.report["ssh"].text.find(knownHosts), std::string::npos);
  EXPECT_EQ(over.report["agent-repo"].mark, "[ ok ]") << over.report["agent-repo"].text;

  // The origin is still an SSH address here, yet the check is skipped: the address that doctor
  // expects decides, not the clone's. Only the ssh line is examined, since the origin no longer
  // matches.
  DoctorRun https = doctor({}, ssh);
  EXPECT_EQ(https.report["ssh"].mark, "[skip]");

  // The file stays readable but names another host, so the lookup itself fails. The message uses
  // the bracketed host and port form that OpenSSH writes for ports other than 22.
  writeText(knownHosts, "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHCu\n");
  DoctorRun unknown = doctor({"-http=false"}, ssh);
  EXPECT_EQ(unknown.result.status, 255);
  EXPECT_EQ(unknown.report["ssh"].mark, "[FAIL]");
  EXPECT_NE(unknown.report["ssh"].text.find("no known-hosts entry for [127.0.0.1]:" +
                                            std::to_string(server.port())),
            std::string::npos)
      << unknown.report["ssh"].text;

  // The known-hosts file still lacks the server, so the mark alone could not tell the two causes
  // apart; the text has to name the variable.
  ssh.erase("SSH_AUTH_SOCK");
  DoctorRun noAgent = doctor({"-http=false"}, ssh);
  EXPECT_EQ(noAgent.report["ssh"].mark, "[FAIL]");
  EXPECT_NE(noAgent.report["ssh"].text.find("SSH_AUTH_SOCK"), std::string::npos);
}

}  // namespace
}  // namespace orvel::testing
