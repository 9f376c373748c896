// Modes and owners of the files the tool replaces, as a user meets them: the built tool enrols,
// sets up (simulation) and pulls schedules against the fake service over files that were already
// there with modes, owners or symbolic links of their own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "codec/json.hpp"
#include "models/envelope.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/process_state.hpp"
#include "support/samples.hpp"

namespace orvel::testing {
namespace {

constexpr gid_t kNogroup = 65534;

std::string enrolmentAnswer() {
  return R"({"uuid":"sys-1","fleet":"fleet-a","client_id":"mqtt-7","password":"TOKEN-1",)"
         R"("public_key":)" +
         jsonText(testKeys().publicPem) + R"(,"private_key":)" + jsonText(testKeys().privatePem) +
         R"(,"version":3})";
}

std::string sealedFleet() {
  auto key = models::parsePublicKeyPem(testKeys().publicPem);
  return *models::encryptEnvelope(
      *key, R"({"uuid":"fleet-1","fleet":"fleet-a","vehicles":[{"uuid":"r1","token":"VT-1"}],)"
            R"("integration_type":"OTTO"})");
}

struct FileStatus {
  mode_t type = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

FileStatus lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode & S_IFMT, st.st_mode & 07777, st.st_uid, st.st_gid};
}

enum class Earlier { None, Regular, Symlink, OtherOwner };

class FileModes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(home_.orvelDir().c_str(), 0755);
    service_.on("POST", "/r/system/", Scripted{.status = 201, .body = enrolmentAnswer()});
    service_.on("GET", "/r/setup/", Scripted{.body = sealedFleet()});
    service_.on("GET", "/r/export-opc/sys-1", Scripted{.body = "broker_password: BP-1\n"});
    service_.on("GET", "/r/schedules/", Scripted{.body = "[]"});
  }
  RunResult run(std::vector<std::string> args) {
    return runOrvel(home_, std::move(args), {{"ORVEL_HOST_OVERRIDE", service_.url()}});
  }

  std::string path(const std::string& name) const { return home_.orvelDir() + "/" + name; }

  FakeService service_;
  FakeHome home_;
  TempDir elsewhere_;
  ScopedUmask umask_{022};  // made last: the members above are made under the old mask
};

// cfg.yaml holds the private key, config.yaml and device_configuration.yaml hold tokens and
// passwords, tasks.yaml holds nothing secret.
TEST_F(FileModes, ReplacedFilesKeepOwnerAndGroupBitsButNeverGiveOthersASecret) {
  struct Case {
    std::string name;
    Earlier earlier;
    mode_t earlierMode;
    mode_t secret;  // config.yaml, device_configuration.yaml
    mode_t cfg;     // cfg.yaml
    mode_t tasks;   // tasks.yaml
  };
  const Case cases[] = {
      {"no earlier file", Earlier::None, 0, 0600, 0600, 0644},
      {"earlier 0644", Earlier::Regular, 0644, 0640, 0600, 0644},
      {"earlier 0660", Earlier::Regular, 0660, 0660, 0600, 0660},
      {"earlier 0777", Earlier::Regular, 0777, 0770, 0600, 0777},
      {"earlier 0604", Earlier::Regular, 0604, 0600, 0600, 0604},
      {"earlier 0440", Earlier::Regular, 0440, 0440, 0600, 0440},
      {"symbolic link to an executable", Earlier::Symlink, 0, 0600, 0600, 0644},
      {"owned by another user", Earlier::OtherOwner, 0640, 0640, 0600, 0640},
  };
  const std::string secretFiles[] = {"config.yaml", "device_configuration.yaml"};
  const std::string all[] = {"cfg.yaml", "config.yaml", "device_configuration.yaml", "tasks.yaml"};
  const std::string tool = elsewhere_ / "tool.sh";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can hand a file to another user, and only root keeps the owner it replaces.
    if (c.earlier == Earlier::OtherOwner && ::geteuid() != 0) continue;
    writeText(tool, "#!/bin/sh\necho owned\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    for (const std::string& name : all) {
      ::unlink(path(name).c_str());
      switch (c.earlier) {
        case Earlier::None:
          break;
        case Earlier::Symlink:
          ASSERT_EQ(::symlink(tool.c_str(), path(name).c_str()), 0);
          break;
        case Earlier::OtherOwner:
          writeText(path(name), "earlier\n");
          ASSERT_EQ(::chown(path(name).c_str(), kNobody, kNogroup), 0);
          ASSERT_EQ(::chmod(path(name).c_str(), c.earlierMode), 0);
          break;
        case Earlier::Regular:
          writeText(path(name), "earlier\n");
          ASSERT_EQ(::chmod(path(name).c_str(), c.earlierMode), 0);
          break;
      }
    }

    RunResult r = run({"init", "-pin=1234"});
    ASSERT_EQ(r.status, 0) << r.out;
    r = run({"setup", "-sim"});
    ASSERT_EQ(r.status, 0) << r.out;
    r = run({"pull-schedules"});
    ASSERT_EQ(r.status, 0) << r.out;

    const uid_t uid = c.earlier == Earlier::OtherOwner ? kNobody : ::geteuid();
    const gid_t gid = c.earlier == Earlier::OtherOwner ? kNogroup : ::getegid();
    auto expect = [&](const std::string& name, mode_t mode) {
      SCOPED_TRACE(name);
      FileStatus st = lstatOf(path(name));
      EXPECT_EQ(st.type, static_cast<mode_t>(S_IFREG));
      EXPECT_EQ(st.mode, mode) << std::oct << st.mode;
      EXPECT_EQ(st.uid, uid);
      EXPECT_EQ(st.gid, gid);
    };
    for (const std::string& name : secretFiles) expect(name, c.secret);
    expect("cfg.yaml", c.cfg);
    expect("tasks.yaml", c.tasks);
    EXPECT_NE(readText(path("config.yaml")).find("VT-1"), std::string::npos);
    EXPECT_EQ(readText(path("device_configuration.yaml")), "broker_password: BP-1\n");
    // The file a link pointed at is neither written nor changed in mode.
    EXPECT_EQ(readText(tool), "#!/bin/sh\necho owned\n");
    EXPECT_EQ(lstatOf(tool).mode, 0755u);
  }
}

}  // namespace
}  // namespace orvel::testing
