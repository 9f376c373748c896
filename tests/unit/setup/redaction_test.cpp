// Secrets on the setup paths: the writers echo marks while the files keep the tokens, and
// the exchange with the service prints none of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json.hpp"
#include "models/envelope.hpp"
#include "models/redact.hpp"
#include "setup/requests.hpp"
#include "setup/writers.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/golden.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/secrets.hpp"

namespace orvel::setup {
namespace {

using models::Configuration;
using testing::expectNoSecret;
using testing::FakeService;
using ::testing::HasSubstr;
using testing::occurrences;
using testing::readText;
using testing::Scripted;
using testing::secretFleet;
using testing::StdoutCapture;
using testing::TempDir;

// Runs the three writers into one directory under one capture, then compares the two sides: the
// console may hold marks but no secret, the files secrets but no mark. File names do not collide,
// since the split pieces get the vehicle identifier appended and the MIR file has its own name.
TEST(Redaction, WritersEchoMarksButFilesKeepTheTokens) {
  TempDir dir;
  const Configuration conf = secretFleet();
  StdoutCapture out;
  base::ChangeList changes(false);
  ASSERT_TRUE(dumpSingle(dir.path(), conf, "config", changes).ok());
  ASSERT_TRUE(dumpSplit(dir.path(), conf, "config", changes).ok());
  models::MIRConfiguration mir;
  mir.InfluxDetails = conf.InfluxDetails;
  // Reuses a token that secretFleet() also holds and adds a robot password, which only the MIR
  // file is expected to contain.
  mir.MIRVehicles = std::vector<models::MiRVehicle>{
      {"a", "VEHICLE-TOKEN-7b1e", "10.0.0.1", "admin", "ROBOT-PASSWORD-3e3e", {}, {}}};
  ASSERT_TRUE(dumpSingleMIR(dir.path(), mir, "mir", changes).ok());
  const std::string console = out.take();

  expectNoSecret(console, "writers");
  // Three echoed documents: the whole fleet (two vehicle tokens and the influx token) and one
  // piece per vehicle (one token each, no influx details).
  EXPECT_EQ(occurrences(console, models::kRedactionMark), 5u);

  const std::string whole = readText(dir / "config.yaml");
  for (const char* secret : {"VEHICLE-TOKEN-7b1e", "VEHICLE-TOKEN-2c9d", "INFLUX-TOKEN-55aa"}) {
    EXPECT_THAT(whole, HasSubstr(secret));
  }
  EXPECT_THAT(readText(dir / "config-a.yaml"), HasSubstr("VEHICLE-TOKEN-7b1e"));
  EXPECT_THAT(readText(dir / "config-b.yaml"), HasSubstr("VEHICLE-TOKEN-2c9d"));
  EXPECT_THAT(readText(dir / "mir.yaml"), HasSubstr("ROBOT-PASSWORD-3e3e"));
  // A mark in the file would mean that the redacted copy made for the echo had been saved, and an
  // agent reading it would have no usable token.
  EXPECT_EQ(whole.find(models::kRedactionMark), std::string::npos);
}

TEST(Redaction, ExchangePrintsNoToken) {
  testing::HostOverrideCleared noOverride;

  models::SystemConfiguration system;
  system.UUID = "sys";
  system.Token = "SETUP-TOKEN-0f0f";
  system.PublicKey = orvel::testing::testKeys().publicPem;
  system.PrivateKey = orvel::testing::testKeys().privatePem;
  ASSERT_TRUE(system.loadKeys().ok());

  FakeService service;
  const std::string json = codec::writeJson(secretFleet());
  service.on("GET", "/r/setup/", Scripted{200, *system.EncryptString(json)});
  // With logging on, a 400 makes the post print the service's answer, so the capture covers that
  // output as well.
  service.on("POST", "/r/setup/", Scripted{400, "refused"});
  // The downloaded document itself contains a vehicle token. It belongs in the file and must not
  // appear on the console.
  service.on("GET", "/r/export-opc/sys", Scripted{200, "device: VEHICLE-TOKEN-7b1e\n"});
  models::RunParams params;
  params.Site = service.url();
  // Turns on the TLS notice, which adds another line of output to the text being searched.
  params.InsecureSkipVerify = true;
  params.Log = true;
  base::ChangeList changes(false);
  TempDir dir;

  // The capture starts before the first client is built and is read after the last call, so
  // anything printed in between is searched.
  StdoutCapture out;
  const models::Service client(params, std::nullopt);
  auto conf = GetConfiguration(system.Token, client, system);
  ASSERT_TRUE(conf.ok()) << conf.error().message();
  // The same fleet JSON, tokens included, is sealed again and posted; the scripted 400 makes this
  // fail, and its error text is checked below.
  const Status posted = SendToFMS(*system.EncryptString(json), system.Token, client, true);
  EXPECT_FALSE(posted.ok());
  EXPECT_TRUE(DownloadDeviceConfiguration(system, dir.path(), client, changes).ok());
  const testing::RefusingPort refusing;
  params.Site = refusing.url();  // nobody listens: the transport errors name the URL only
  // A new client is needed to use the changed Site. The earlier one has finished its calls by
  // then.
  auto failed = GetConfiguration(system.Token, models::Service(params, std::nullopt), system);
  const std::string console = out.take();

  expectNoSecret(console, "exchange");
  // Must hold before error() is read on the next line.
  ASSERT_FALSE(failed.ok());
  expectNoSecret(failed.error().message(), "transport error");
  expectNoSecret(posted.error().message(), "post error");
  // The fetched record holds the real tokens; only printing hides them.
  EXPECT_EQ(conf->Vehicles->front().Token, "VEHICLE-TOKEN-7b1e");
}

}  // namespace
}  // namespace orvel::setup
