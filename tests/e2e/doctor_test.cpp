// doctor end to end: the report as a whole, the enrolment record and keys, and colour on a
// terminal. The fixture is in doctor_fixture.hpp.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "doctor_fixture.hpp"
#include "models/envelope.hpp"
#include "models/system.hpp"
#include "support/terminal.hpp"
#include "support/tree.hpp"

namespace orvel::testing {
namespace {

// Runs the doctor command against a prepared home directory, a fake service and a cloned agent
// package, then checks the parsed report by check id. The tests first arrange state through the
// fixture (record, service answers, clone) and then call doctor(), which returns the exit status
// with the report's marks, texts and hints. A warning leaves the status at 0, while a failed check
// turns it into 255. Checks build on each other: when the record or the keys fail, those that need
// them are skipped and name the cause. Tests that loop over cases reuse one fixture, so state from
// one round must be reset or overwritten in the next.
TEST_F(Doctor, HealthyEnrolmentPassesEveryCheck) {
  enrolHere();
  serveHealthy();
  cloneAgent();
  DoctorRun run = doctor();
  ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  for (const auto& [id, line] : run.report.lines) {
    // The status alone would miss a warning, because a run with warnings still exits 0; hence the
    // look at each mark.
    EXPECT_TRUE(line.mark == "[ ok ]" || line.mark == "[skip]") << id << ": " << line.text;
  }
  const Report& r = run.report;
  EXPECT_EQ(r["record"].mark, "[ ok ]");
  EXPECT_NE(r["record"].text.find("mode 0600"), std::string::npos) << r["record"].text;
  EXPECT_NE(r["service-dns"].text.find(service.url()), std::string::npos);
  EXPECT_NE(r["service-dns"].text.find("ORVEL_HOST_OVERRIDE"), std::string::npos);
  // The fake service is reached over plain http, so there is no TLS to examine and the check is
  // skipped instead of passed.
  EXPECT_EQ(r["service-tls"].mark, "[skip]");
  EXPECT_NE(r["service-tls"].text.find("plain http"), std::string::npos);
  EXPECT_EQ(r["clock"].mark, "[ ok ]");
  EXPECT_NE(r["enrolment"].text.find("\"System verified: sys-1\""), std::string::npos);
  EXPECT_NE(r["fleet"].text.find("\"KEENON\""), std::string::npos);
  EXPECT_NE(r["integration"].text.find("from the fleet configuration"), std::string::npos);
  EXPECT_EQ(r["agent-repo"].mark, "[ ok ]");
  EXPECT_NE(r["agent-repo"].text.find(package()), std::string::npos);
  EXPECT_EQ(r["agent-files"].mark, "[ ok ]");
  EXPECT_EQ(r["ssh"].mark, "[skip]");
  // The two sealed requests went out as verify and setup send them.
  int verifies = 0, fetches = 0;
  for (const auto& req : service.requests()) {
    if (req.path == "/r/verify/") {
      ++verifies;
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.header("X-Orvel-Setup-Token"), kSetupToken);
      // The body is encrypted, so the uuid can be looked for only after opening it with the test
      // private key. The assertion has to come before opened is dereferenced.
      auto opened = models::decryptEnvelope(testKeys().privatePem, req.body);
      ASSERT_TRUE(opened.ok());
      EXPECT_NE(opened->find("\"uuid\":\"sys-1\""), std::string::npos);
    }
    if (req.path == "/r/setup/") {
      ++fetches;
      EXPECT_EQ(req.method, "GET");
      EXPECT_EQ(req.header("X-Orvel-Setup-Token"), kSetupToken);
    }
  }
  // The loop above would also pass with no requests at all. The counts prove that each request was
  // sent, and sent just once.
  EXPECT_EQ(verifies, 1);
  EXPECT_EQ(fetches, 1);
}

TEST_F(Doctor, ARunLeavesEveryFileAsItFoundIt) {
  // Doctor looks and never touches: not the record, the agent's repository (not even Git's index),
  // its files, or anything in the home directory; and a failing state stays as it was.
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"healthy", [] {}},
      {"record open to the group",
       [&] { ASSERT_EQ(::chmod((home.orvelDir() + "/cfg.yaml").c_str(), 0640), 0); }},
      {"local changes and a file open to others",
       [&] {
         writeText(package() + "/README.md", "changed here\n");
         ASSERT_EQ(::chmod((package() + "/config/config.yaml").c_str(), 0644), 0);
       }},
  };
  serveHealthy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from a new clone and a new record; otherwise the modes and edits of the
    // case before would carry over. Removing a path that does not exist is no error, so the first
    // round works too.
    std::filesystem::remove_all(package());
    std::filesystem::remove_all(home.orvelDir());
    enrolHere();
    cloneAgent();
    // Must follow enrolHere and cloneAgent, since the cases change files that those two create.
    c.arrange();
    // Taken after arrange, so the altered modes and contents belong to the state that has to
    // survive the run.
    const auto homeBefore = snapshotTree(home.root());
    const auto workBefore = snapshotTree(work.path());
    DoctorRun run = doctor();
    EXPECT_NE(run.result.status, -1);
    // An empty string means the trees are equal; otherwise the failure message shows what differs.
    EXPECT_EQ(treeDifferences(homeBefore, snapshotTree(home.root())), "");
    EXPECT_EQ(treeDifferences(workBefore, snapshotTree(work.path())), "");
  }
}

TEST_F(Doctor, WithoutEnrolmentTheLocalChecksStillRun) {
  cloneAgent();
  // No record means no fleet configuration to read, so the variable supplies the integration type.
  DoctorRun run = doctor({}, {{"INTEGRATION_TYPE", "KEENON"}});
  EXPECT_EQ(run.result.status, 255);
  const Report& r = run.report;
  EXPECT_EQ(r["record"].mark, "[FAIL]");
  EXPECT_NE(r["record"].text.find("not enrolled"), std::string::npos) << r["record"].text;
  EXPECT_NE(r["record"].hint.find("orvel init"), std::string::npos);
  // These three depend on the record. They are skipped, not failed, so the report shows one
  // failure with its remedy instead of four.
  for (const char* id : {"keys", "enrolment", "fleet"}) {
    EXPECT_EQ(r[id].mark, "[skip]") << id;
  }
  EXPECT_NE(r["keys"].text.find("record failed"), std::string::npos) << r["keys"].text;
  for (const char* id : {"proxy", "ros", "integration", "agent-repo", "agent-files", "disk"}) {
    EXPECT_EQ(r[id].mark, "[ ok ]") << id << ": " << r[id].text;
  }
  // Without a record the address comes from the environment; the service is still looked at.
  EXPECT_EQ(r["service"].mark, "[ ok ]");
  for (const auto& req : service.requests()) {
    EXPECT_NE(req.path, "/r/verify/");
    EXPECT_NE(req.path, "/r/setup/");
  }
}

TEST_F(Doctor, IntegrationTypeComesFromTheBestSourceAtHand) {
  struct Case {
    std::string name;
    bool enrolled;
    std::map<std::string, std::string> env;
    std::string source;
  };
  // The order is fleet, variable, folder. The first case sets OTTO in the environment and still
  // expects KEENON, so the fleet wins. In the second the keenon folder is present as well, yet the
  // variable is named as the source. The third has the folder alone.
  const Case cases[] = {
      {"fleet", true, {{"INTEGRATION_TYPE", "OTTO"}}, "\"KEENON\" from the fleet configuration"},
      {"variable", false, {{"INTEGRATION_TYPE", "KEENON"}}, "\"KEENON\" from INTEGRATION_TYPE"},
      {"folder", false, {}, "\"KEENON\" from the package folder keenon in the workspace"},
  };
  cloneAgent();
  serveHealthy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case enrols; without this its record would still be there for the two that must
    // run without one.
    std::filesystem::remove_all(home.orvelDir());
    if (c.enrolled) enrolHere();
    DoctorRun run = doctor({}, c.env);
    const Line& integration = run.report["integration"];
    EXPECT_EQ(integration.mark, "[ ok ]");
    EXPECT_NE(integration.text.find(c.source), std::string::npos) << integration.text;
    EXPECT_NE(integration.text.find("package " + package()), std::string::npos);
    // The package directory that follows from the type is the one examined.
    EXPECT_EQ(run.report["agent-repo"].mark, "[ ok ]") << run.report["agent-repo"].text;
  }
}

TEST_F(Doctor, RecordModeOtherThan0600IsAWarning) {
  struct Case {
    mode_t mode;
    std::string mark;
    std::string mentions;
    int status;
  };
  const Case cases[] = {
      {0600, "[ ok ]", "mode 0600", 0},
      {0644, "[warn]", "mode 0644", 0},
      {0640, "[warn]", "mode 0640", 0},
  };
  enrolHere();
  serveHealthy();
  cloneAgent();
  const std::string cfg = home.orvelDir() + "/cfg.yaml";
  for (const Case& c : cases) {
    // The trace prints the mode in decimal: 0600 shows as 384, 0644 as 420 and 0640 as 416.
    SCOPED_TRACE(c.mode);
    // chmod ignores the umask, so the record gets exactly this mode. Its contents stay the same
    // from round to round.
    ASSERT_EQ(::chmod(cfg.c_str(), c.mode), 0);
    DoctorRun run = doctor();
    EXPECT_EQ(run.result.status, c.status) << run.result.out;
    EXPECT_EQ(run.report["record"].mark, c.mark);
    EXPECT_NE(run.report["record"].text.find(c.mentions), std::string::npos)
        << run.report["record"].text;
    if (c.mark != "[ ok ]") {
      EXPECT_EQ(run.report["record"].hint, "chmod 600 " + cfg);
    }
    // The record still loads: everything that needs it runs.
    EXPECT_EQ(run.report["enrolment"].mark, "[ ok ]");
  }
}

TEST_F(Doctor, ARecordOfAnotherUserFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  enrolHere();
  serveHealthy();
  cloneAgent();
  const std::string cfg = home.orvelDir() + "/cfg.yaml";
  // A group of -1 leaves the group unchanged, so only the owner differs. Root can still read the
  // file, which makes the owner the reason for the failure.
  ASSERT_EQ(::chown(cfg.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  DoctorRun run = doctor();
  EXPECT_EQ(run.result.status, 255);
  EXPECT_EQ(run.report["record"].mark, "[FAIL]");
  EXPECT_NE(run.report["record"].text.find("belongs to uid 65534"), std::string::npos)
      << run.report["record"].text;
  EXPECT_EQ(run.report["keys"].mark, "[skip]");
}

TEST_F(Doctor, BrokenRecordsFailTheirCheck) {
  struct Case {
    std::string name;
    std::string publicPem;
    std::string privatePem;
    std::string failing;   // the check that fails
    std::string mentions;  // in its finding
  };
  // In the first case both halves come from good pairs but from different ones, so only comparing
  // them reveals the fault. The other two break one half and leave the other intact.
  const Case cases[] = {
      {"mismatched pair", testKeys(0).publicPem, testKeys(1).privatePem, "keys",
       "does not belong to the public key"},
      {"private key missing", testKeys(0).publicPem, "", "keys", "PrivateKey was not loaded"},
      {"public key garbled", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       testKeys(0).privatePem, "keys", "error parsing public key"},
  };
  serveHealthy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::mkdir(home.orvelDir().c_str(), 0755);
    models::SystemConfiguration system;
    system.UUID = "sys-1";
    system.Fleet = "fleet-a";
    system.Token = kSetupToken;
    system.PublicKey = c.publicPem;
    system.PrivateKey = c.privatePem;
    system.Site = service.url();
    // Written directly, because enrolling would not give broken keys. Each round replaces the
    // record of the one before.
    ASSERT_TRUE(system.WriteToFile(home.orvelDir()).ok());
    DoctorRun run = doctor();
    EXPECT_EQ(run.result.status, 255);
    // The record itself loads, so the failure has to appear under keys and not here.
    EXPECT_EQ(run.report["record"].mark, "[ ok ]");
    EXPECT_EQ(run.report[c.failing].mark, "[FAIL]");
    EXPECT_NE(run.report[c.failing].text.find(c.mentions), std::string::npos)
        << run.report[c.failing].text;
    EXPECT_NE(run.report[c.failing].hint.find("orvel init"), std::string::npos);
    EXPECT_EQ(run.report["enrolment"].mark, "[skip]");
    EXPECT_NE(run.report["enrolment"].text.find("keys failed"), std::string::npos);
  }
  // A file that is not YAML of the record fails the record itself.
  writeText(home.orvelDir() + "/cfg.yaml", "version: abc\n");
  DoctorRun run = doctor();
  EXPECT_EQ(run.report["record"].mark, "[FAIL]");
  EXPECT_NE(run.report["record"].text.find("error reading configuration file"), std::string::npos);
  // With the record unreadable the failure moves up one step: keys is now skipped, where it failed
  // in the cases above.
  EXPECT_EQ(run.report["keys"].mark, "[skip]");
}

TEST_F(Doctor, ColourOnlyOnATerminalWithoutNoColor) {
  enrolHere();
  serveHealthy();
  cloneAgent();
  auto onTerminal = [&](std::string noColor) {
    std::map<std::string, std::string> env = {{"ORVEL_HOST_OVERRIDE", service.url()},
                                              {"PACKAGE_PATH", workspace()},
                                              {"KEENON_REPO_HTTP_URL", repos.path("keenon.git")},
                                              {"CONFIG_PATH", "config"}};
    // An empty argument leaves NO_COLOR unset, rather than set to an empty value.
    if (!noColor.empty()) env["NO_COLOR"] = noColor;
    return runOrvelOnTerminal(home, {"doctor"}, env, {.outputToo = true});
  };
  TerminalRun coloured = onTerminal("");
  EXPECT_EQ(coloured.status, 0) << coloured.terminal;
  // 32 selects green and 0 resets it. The reset stands before the id, so only the mark is
  // coloured.
  EXPECT_NE(coloured.terminal.find("\x1b[32m[ ok ]\x1b[0m record"), std::string::npos)
      << coloured.terminal;
  TerminalRun plain = onTerminal("1");
  EXPECT_EQ(plain.status, 0) << plain.terminal;
  EXPECT_EQ(plain.terminal.find('\x1b'), std::string::npos) << plain.terminal;
  // Output without escapes could also be empty output; this shows that the report was printed.
  EXPECT_NE(plain.terminal.find("[ ok ] record"), std::string::npos) << plain.terminal;
  // A pipe gets no colour either.
  DoctorRun piped = doctor();
  EXPECT_EQ(piped.result.out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace orvel::testing
