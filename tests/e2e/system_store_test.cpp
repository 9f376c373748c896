// The stored system record as the next command after init loads it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "codec/json.hpp"
#include "models/envelope.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/tree.hpp"

namespace orvel::testing {
namespace {

// Runs the built tool against a hand-made cfg.yaml and checks what each command makes of it. A
// test prepares a fresh home, puts a record (or something that is not one) at the record's path,
// then compares the exit status and printed text of the run. Failing records are paired with a
// port that refuses connections, good ones with a fake service whose messages are sealed with the
// test key pair. The helper below turns a PEM text into a YAML literal block, so that the
// multi-line keys can be joined with other entries in any order.
std::string block(const std::string& key, const std::string& pem) {
  std::string out = key + ": |\n";
  size_t start = 0;
  // The text must end in a line feed: without one, find returns npos, and npos + 1 wraps to 0,
  // which would start the loop again from the top.
  while (start < pem.size()) {
    size_t end = pem.find('\n', start);
    out += "    " + pem.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

TEST(SystemStore, LoadFailuresAreReportedByTheNextCommand) {
  const std::string pub = block("publicKey", testKeys().publicPem);
  const std::string priv = block("privateKey", testKeys().privatePem);
  struct Case {
    std::string name;
    std::string cfg;  // empty: no file at all
    std::string out;  // what verify prints; CFG stands for the file's path
  };
  // The empty file holds one line feed because an empty cfg means no file. It lacks both keys yet
  // reports only the public one, so that key is checked first. Cases about one bad entry keep the
  // other key valid, leaving a single cause for the failure.
  const Case cases[] = {
      {"no file", "",
       "error opening configuration file CFG - open CFG: No such file or directory\n"},
      {"empty file", "\n", "PublicKey was not loaded\n"},
      {"no private key", pub, "PrivateKey was not loaded\n"},
      {"no public key", priv, "PublicKey was not loaded\n"},
      {"version not an integer", "version: three\n" + pub + priv,
       "error reading configuration file CFG\n"},
      {"a key written twice", "uuid: a\nuuid: b\n" + pub + priv,
       "error reading configuration file CFG\n"},
      {"not a mapping", "just words\n", "error reading configuration file CFG\n"},
      {"public key without a PEM block", "publicKey: not a key\n" + priv,
       "error parsing public key\n"},
      {"public key that is not RSA",
       "publicKey: |\n    -----BEGIN PUBLIC KEY-----\n    "
       "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
       "    -----END PUBLIC KEY-----\n" +
           priv,
       "error parsing public key\n"},
  };
  // Every case fails before any request; were one made, it would be refused.
  const RefusingPort refusing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    const std::string cfg = home.orvelDir() + "/cfg.yaml";
    if (!c.cfg.empty()) {
      std::filesystem::create_directories(home.orvelDir());
      writeText(cfg, c.cfg);
    }
    RunResult r = runOrvel(home, {"verify"}, {{"ORVEL_HOST_OVERRIDE", refusing.url()}});
    std::string want = c.out;
    // The "no file" text names the path twice, hence the loop. Each search starts again from the
    // front, so it ends only while the path itself does not contain CFG in capitals.
    for (size_t p; (p = want.find("CFG")) != std::string::npos;) want.replace(p, 3, cfg);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, want);
    // A decoder message could quote the private key; it never reaches the console.
    EXPECT_EQ(r.out.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST(SystemStore, KeysInAnyOrderExtraKeysAndAStoredPinLoad) {
  FakeHome home;
  FakeService service;
  std::string payload;
  // The one key pair serves both directions: the request must open with the private key, and the
  // answer is sealed for the public key stored in the record.
  service.on("POST", "/r/verify/", [&](const FakeRequest& req) {
    payload = models::decryptEnvelope(testKeys().privatePem, req.body).value();
    auto key = models::parsePublicKeyPem(testKeys().publicPem);
    return Scripted{.body = *models::encryptEnvelope(*key, R"({"status":"fine"})")};
  });
  std::filesystem::create_directories(home.orvelDir());
  // No host override is passed to this run, so the record's site entry has to lead the tool to the
  // fake service.
  writeText(home.orvelDir() + "/cfg.yaml",
            "site: " + service.url() + "\n" + block("privateKey", testKeys().privatePem) +
                "pin: \"9999\"\nextra: [1, 2]\nversion: 7\ntoken: t0k\n" +
                block("publicKey", testKeys().publicPem) + "uuid: u-1\nclient_id: \"\"\n");
  RunResult r = runOrvel(home, {"verify"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "fine\n");
  // Entries missing from the record are still sent, fleet and mqtt_id as empty strings and
  // variables as null, while pin, extra and client_id are left out. The comparison is on the text,
  // so key order counts too.
  EXPECT_EQ(payload,
            R"({"uuid":"u-1","fleet":"","mqtt_id":"","token":"t0k","version":7,"variables":null})");
}

TEST(SystemStore, OnlyASmallRegularFileIsReadAsTheRecord) {
  // Whatever stands at the record's path: a FIFO would block every command for ever, a device or a
  // huge sparse file would be read until memory runs out. Each command and doctor say the same.
  struct Kind {
    std::string name;
    // An ASSERT inside one of these functions returns from that function only; the test itself
    // carries on.
    std::function<void(const std::string& cfg)> make;
    std::string cause;
  };
  const Kind kinds[] = {
      {"FIFO", [](const std::string& cfg) { ASSERT_EQ(::mkfifo(cfg.c_str(), 0600), 0); },
       "not a regular file but a FIFO"},
      {"link to /dev/zero",
       [](const std::string& cfg) { std::filesystem::create_symlink("/dev/zero", cfg); },
       "not a regular file but a character device"},
      {"directory", [](const std::string& cfg) { std::filesystem::create_directory(cfg); },
       "not a regular file but a directory"},
      {"2 GiB sparse file",
       [](const std::string& cfg) {
         writeText(cfg, "");
         // resize_file needs an existing file, hence the empty write before it. The size is 2 *
         // 2^30 = 2147483648 bytes, which would overflow a 32-bit int, and extending leaves a hole
         // instead of writing data.
         std::filesystem::resize_file(cfg, uintmax_t{2} << 30);
       },
       "larger than 1.0 MiB"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"verify"}, {"pull-schedules"}, {"maps", "-mode=down", "-path=cfg.yaml"}, {"setup", "-sim"}};
  const RefusingPort refusing;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    FakeHome home;
    std::filesystem::create_directories(home.orvelDir());
    const std::string cfg = home.orvelDir() + "/cfg.yaml";
    kind.make(cfg);
    const std::string message = "error opening configuration file " + cfg + " - " + kind.cause;
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0]);
      RunOptions options;
      options.args = args;
      options.env = {{"ORVEL_HOST_OVERRIDE", refusing.url()}};
      options.cwd = home.orvelDir();
      // Opening a FIFO for reading waits for a writer, and none comes here, so the limit turns a
      // hang into a failed run.
      options.timeoutSeconds = 30;
      RunResult r = runOrvel(home, options);
      EXPECT_EQ(r.status, 255);
      // The message must end the last line, with just the line feed after it; other text may come
      // first. With a message of 80 characters and a line of 87, it has to start at 87 - 80 - 1 =
      // 6.
      EXPECT_EQ(lastLine(r.out).find(message), lastLine(r.out).size() - message.size() - 1)
          << r.out;
    }
    RunOptions options;
    options.args = {"doctor"};
    options.env = {{"ORVEL_HOST_OVERRIDE", refusing.url()}};
    options.timeoutSeconds = 30;
    RunResult r = runOrvel(home, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("[FAIL] record       system record: " + message + "\n"), std::string::npos)
        << r.out;
  }
}

TEST(SystemStore, ALinkedRecordIsReadByEveryCommandAndDoctor) {
  FakeHome home;
  FakeService service;
  enrol(home, service.url());
  TempDir elsewhere;
  const std::string cfg = home.orvelDir() + "/cfg.yaml";
  // rename cannot cross file systems, so both temporary directories have to be on the same one.
  std::filesystem::rename(cfg, elsewhere / "cfg.yaml");
  std::filesystem::create_symlink(elsewhere / "cfg.yaml", cfg);
  service.on(
      "POST", "/r/verify/",
      Scripted{.body = *models::encryptEnvelope(*models::parsePublicKeyPem(testKeys().publicPem),
                                                R"({"status":"fine"})")});
  RunResult verified = runOrvel(home, {"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_EQ(verified.out, "fine\n");
  RunResult doctor = runOrvel(home, {"doctor"}, {{"ORVEL_HOST_OVERRIDE", service.url()}});
  // Only the record check matters here, so doctor's exit status, which depends on its other checks
  // too, is not tested.
  EXPECT_NE(doctor.out.find("[ ok ] record "), std::string::npos) << doctor.out;
}

}  // namespace
}  // namespace orvel::testing
