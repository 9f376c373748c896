// init and verify against the fake service, run as the built tool with a fake home.

#include "support/enrolment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "models/envelope.hpp"
#include "models/verification.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/samples.hpp"
#include "support/raw_server.hpp"

namespace orvel::testing {
namespace {

// Runs the built tool's init and verify and checks what a user and the service would see: exit
// status, output, the requests sent and the cfg.yaml left in the home. A test scripts the
// service's answer first, then runs the tool, then reads back the requests and the file. init
// writes the record that verify later loads, so the verify tests enrol beforehand. The key pair in
// that record comes from testKeys(), which lets the fake service open what the tool sealed and
// seal a reply the tool can open.
std::string enrolmentBody(const TestKeys& k, const std::string& extra = "") {
  // The pin and the site are in the answer to prove that neither is copied into the stored file.
  // Text passed as extra lands just before the closing brace, so it has to start with a comma.
  return R"({"uuid":"sys-1","fleet":"fleet-a","client_id":"mqtt-7","password":"TOKEN-SECRET-1",)"
         R"("public_key":)" +
         jsonText(k.publicPem) + R"(,"private_key":)" + jsonText(k.privatePem) +
         R"(,"version":3,"pin":"1234","timestamp":"2024-03-05T14:07:09Z","site":"ignored")" +
         extra + "}";
}

// googletest builds a new fixture for each test, so neither an enrolment nor recorded requests
// carry over from one test to the next.
class Enrolment : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() { return {{"ORVEL_HOST_OVERRIDE", service.url()}}; }
  RunResult init(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args{"init", "-pin", "1234"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return runOrvel(home, args, env());
  }
  std::string cfgPath() { return home.orvelDir() + "/cfg.yaml"; }

  FakeHome home;
  FakeService service;
};

TEST_F(Enrolment, InitStoresTheRecordPrivately) {
  service.on("POST", "/r/system/", Scripted{.status = 201, .body = enrolmentBody(testKeys())});
  RunResult r = init();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Authenticating, it can take few seconds...\nSystem successfully setup\n");

  auto requests = service.requests();
  // Fatal because requests[0] is read next. It also pins that one init sends one request, with no
  // retry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Orvel-Pin"), "1234");
  EXPECT_EQ(requests[0].header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:127.0) Gecko/20100101 Firefox/127.0");
  // The token arrives in the answer to this very request, so there is none to send yet; verify
  // does send it.
  EXPECT_FALSE(requests[0].hasHeader("X-Orvel-Setup-Token"));

  struct stat st {};
  ASSERT_EQ(::stat(cfgPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.orvelDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  const std::string cfg = readText(cfgPath());
  // Builds the key as a YAML block: four spaces before each line. The final newline is left alone,
  // or the block would end in a stray indent. Each replacement turns one character into five, and
  // p moves past all five so the inserted newline is not found again. For "A\nB\n" the newline at
  // 5 is replaced, the search resumes at 10, finds the last newline at 11 of 12 characters and
  // stops.
  std::string indentedPublic = "    " + testKeys().publicPem;
  for (size_t p = 0;
       (p = indentedPublic.find('\n', p)) != std::string::npos && p + 1 < indentedPublic.size();
       p += 5) {
    indentedPublic.replace(p, 1, "\n    ");
  }
  // Comparing everything before publicKey as one string fixes the order of the four fields and
  // leaves no room for another key among them. The answer's password is stored under the name
  // token.
  EXPECT_EQ(cfg.substr(0, cfg.find("publicKey")),
            "uuid: sys-1\nfleet: fleet-a\nclient_id: mqtt-7\ntoken: TOKEN-SECRET-1\n");
  // The public block has to run straight into privateKey, so a lost newline or a badly indented
  // line fails here.
  EXPECT_NE(cfg.find("publicKey: |\n" + indentedPublic + "privateKey: |\n"), std::string::npos)
      << cfg;
  // version stays a bare number while timestamp is quoted, and site is the address init was sent
  // to.
  EXPECT_NE(
      cfg.find("version: 3\ntimestamp: \"2024-03-05T14:07:09Z\"\nsite: " + service.url() + "\n"),
      std::string::npos)
      << cfg;
  // No "pin" key (the letters alone may well occur in the base64 text of a key).
  EXPECT_EQ(("\n" + cfg).find("\npin:"), std::string::npos) << cfg;
  EXPECT_EQ(r.out.find("TOKEN-SECRET-1"), std::string::npos);
}

TEST_F(Enrolment, InitFailuresLeaveAnEarlierEnrolmentAlone) {
  struct Case {
    Scripted answer;
    std::string message;  // the last line printed, as a prefix
  };
  // The 200 case carries a complete record and still fails: here 201 is the status that means
  // enrolled. A 201 is not enough either when the body is empty, is not JSON, is null or has text
  // where the version number belongs.
  const Case cases[] = {
      {{.status = 401, .body = "no"}, "Wrong PIN"},
      {{.status = 200, .body = enrolmentBody(testKeys())},
       "Something went wrong, try again in 10 seconds"},
      {{.status = 500, .body = "boom"}, "Something went wrong, try again in 10 seconds"},
      {{.status = 201, .body = "not json"}, "Error reading response - "},
      {{.status = 201, .body = "null"}, "Error reading response - "},
      {{.status = 201, .body = R"({"version":"three"})"}, "Error reading response - "},
      {{.status = 201, .body = ""}, "Error reading response - "},
  };
  ::mkdir(home.orvelDir().c_str(), 0755);
  // Written once, before the loop, and read after each run, so a case that truncates or replaces
  // the file is caught at once.
  writeText(cfgPath(), "earlier enrolment\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " / " + std::to_string(c.answer.status) + " " +
                 c.answer.body.substr(0, 20));
    service.on("POST", "/r/system/", c.answer);
    RunResult r = init();
    EXPECT_EQ(r.status, 255);
    const std::string first = "Authenticating, it can take few seconds...\n";
    // Fatal because the substr below throws when its start lies past the end of the output.
    ASSERT_EQ(r.out.substr(0, first.size()), first);
    // Compares only as many characters as the expected message has, since the reading errors go on
    // with a detail after the dash.
    EXPECT_EQ(r.out.substr(first.size(), c.message.size()), c.message) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(readText(cfgPath()), "earlier enrolment\n");
  }
}

TEST_F(Enrolment, EmptyRecordIsStoredAndTheNextCommandRefusesIt) {
  // An empty object is accepted, unlike the null in the test above, so init reports success and
  // stores a record without keys. The gap comes to light when verify needs the public key.
  service.on("POST", "/r/system/", Scripted{.status = 201, .body = "{}"});
  ASSERT_EQ(init().status, 0);
  RunResult r = runOrvel(home, {"verify"}, env());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "PublicKey was not loaded\n");
}

TEST_F(Enrolment, MissingHomeFailsBeforeAnyRequest) {
  // With the home itself gone, .orvel has no parent directory to be created in.
  std::filesystem::remove_all(home.home());
  RunResult r = init();
  EXPECT_EQ(r.status, 255);
  // rfind with position 0 matches at the start or not at all, so this error comes before even the
  // "Authenticating" line. The directory is prepared ahead of the request, and a failure there
  // does not use up the PIN.
  EXPECT_EQ(r.out.rfind("error creating .orvel directory at " + home.orvelDir() + " - ", 0), 0u)
      << r.out;
  EXPECT_TRUE(service.requests().empty());
}

// The service may enrol the machine and use the PIN up before its answer arrives: init waits for
// that answer far longer than for any other (the 15 s of other direct requests would lose it), and
// when it does give up it says that a retry may be refused and why.
TEST_F(Enrolment, InitWaitsForASlowAnswerAndSaysWhatALostOneMeans) {
  // 16000 ms is just past the 15 s named above, so an init held to that limit would fail here. The
  // test therefore takes at least 16 seconds.
  service.on("POST", "/r/system/",
             Scripted{.status = 201, .body = enrolmentBody(testKeys()), .delayMs = 16000});
  RunResult slow = init();
  EXPECT_EQ(slow.status, 0) << slow.out << slow.err;
  EXPECT_EQ(slow.out, "Authenticating, it can take few seconds...\nSystem successfully setup\n");

  // A second home is needed because the first one now holds a cfg.yaml, and the last check wants
  // to see that none was made.
  FakeHome other;
  // The delay of 3 s is set against a limit of 1 s: the service has a good record to give, but the
  // tool stops waiting before it arrives.
  service.on("POST", "/r/system/",
             Scripted{.status = 201, .body = enrolmentBody(testKeys()), .delayMs = 3000});
  RunResult lost = runOrvel(other, {"init", "-pin", "1234"},
                            {{"ORVEL_HOST_OVERRIDE", service.url()}, {"ORVEL_ENROL_TIMEOUT", "1"}});
  EXPECT_EQ(lost.status, 255);
  EXPECT_EQ(lost.out,
            "Authenticating, it can take few seconds...\n"
            "Error retrieving configuration, try again in 10 seconds - Post \"" +
                service.url() +
                "/r/system/\": no answer within 1 second (ORVEL_ENROL_TIMEOUT); the service may "
                "have enrolled this machine and used the PIN: if a new init says \"Wrong PIN\", "
                "ask Orvel FMS for a new PIN\n");
  EXPECT_FALSE(std::filesystem::exists(other.orvelDir() + "/cfg.yaml"));
}

// A refused init on an enrolled machine points at the enrolment it already has, on standard
// error; standard output and the status stay those of the refusal.
TEST_F(Enrolment, ARefusedInitNamesTheEnrolmentTheMachineHolds) {
  service.on("POST", "/r/system/", Scripted{.status = 201, .body = enrolmentBody(testKeys())});
  ASSERT_EQ(init().status, 0);
  const std::string stored = readText(cfgPath());
  // The system name in the hint has to come from the stored record, as the refusals below have
  // plain text bodies that do not mention it.
  const std::string hint = "hint: this machine is already enrolled as system sys-1 (" +
                           cfgPath() + "); `orvel verify` checks that enrolment\n";
  struct Case {
    Scripted answer;
    std::string message;
  };
  const Case cases[] = {{{.status = 401, .body = "used"}, "Wrong PIN"},
                        {{.status = 500, .body = "boom"},
                         "Something went wrong, try again in 10 seconds"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    service.on("POST", "/r/system/", c.answer);
    RunResult r = init();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Authenticating, it can take few seconds...\n" + c.message + "\n");
    // Equality rather than a search, so the hint is the whole of standard error.
    EXPECT_EQ(r.err, hint);
    EXPECT_EQ(readText(cfgPath()), stored);
  }
  // Nothing to point at: no hint.
  FakeHome fresh;
  // The service still gives the last case's 500, so what sets this run apart is a home without a
  // record.
  RunResult r = runOrvel(fresh, {"init", "-pin", "1234"}, env());
  EXPECT_EQ(r.out, "Authenticating, it can take few seconds...\n"
                   "Something went wrong, try again in 10 seconds\n");
  EXPECT_EQ(r.err, "");
}

// The service side of verification: opens the payload, checks it, answers sealed.
Scripted verifyAnswer(const FakeRequest& req, const std::string& status, const TestKeys& sealWith) {
  // The tool seals with the public key of its record, so the matching private key opens the body.
  // A wrong key or a damaged body shows up as a 400 instead of a sealed status.
  auto opened = models::decryptEnvelope(testKeys().privatePem, req.body);
  if (!opened) return Scripted{.status = 400, .body = opened.error().message()};
  auto pub = models::parsePublicKeyPem(sealWith.publicPem);
  // Besides the status, the answer holds an extra field and the whole opened payload, token
  // included. The tests expect the status alone to be printed.
  auto sealed =
      models::encryptEnvelope(*pub, R"({"status":)" + jsonText(status) +
                                        R"(,"other":1,"payload":)" + jsonText(*opened) + "}");
  return Scripted{.status = 200, .body = *sealed};
}

class Verification : public Enrolment {
 protected:
  void SetUp() override {
    // The record is made by a real init, so verify is tested on what init actually writes. If this
    // init fails, the fatal assertion in SetUp keeps the test body from running.
    service.on("POST", "/r/system/", Scripted{.status = 201, .body = enrolmentBody(testKeys())});
    ASSERT_EQ(init().status, 0);
  }
};

TEST_F(Verification, PostsTheSealedIdentityAndPrintsTheStatus) {
  std::string payload;
  // payload is captured by reference so that the opened text can be compared once the run is over.
  // verifyAnswer opens the same body a second time to build its reply.
  service.on("POST", "/r/verify/", [&](const FakeRequest& req) {
    payload = models::decryptEnvelope(testKeys().privatePem, req.body).value();
    return verifyAnswer(req, "verified: all good", testKeys());
  });
  RunResult r = runOrvel(home, {"verify"}, env());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "verified: all good\n");
  // Compared as text, so the order of the fields counts too. The record's client_id travels as
  // mqtt_id, and variables is sent as null rather than left out.
  EXPECT_EQ(
      payload,
      R"({"uuid":"sys-1","fleet":"fleet-a","mqtt_id":"mqtt-7","token":"TOKEN-SECRET-1","version":3,"variables":null})");
  // The init from SetUp is already in the list, hence the last request and not the first.
  auto req = service.requests().back();
  EXPECT_EQ(req.header("X-Orvel-Setup-Token"), "TOKEN-SECRET-1");
  EXPECT_EQ(req.header("Content-Type"), "text/plain");
  // An empty body would pass this check as well; the payload comparison above rules that out.
  EXPECT_EQ(req.body.size() % 344, 0u);
}

TEST_F(Verification, AnswersOtherThanAStatus) {
  auto pub = models::parsePublicKeyPem(testKeys().publicPem);
  struct Case {
    Scripted answer;
    int status;
    std::string out;  // printed output; a prefix when it ends in "- "
  };
  // 401 and 404 share a message, while 403 has its own. The body of 344 exclamation marks has a
  // length the tool's own messages can have, but its characters are not base64. The last case is
  // well formed but sealed for the second key pair, so the private key in the record cannot open
  // it.
  const Case cases[] = {
      {{.status = 403}, 255, "invalid tokens\n"},
      {{.status = 401}, 255, "invalid setup\n"},
      {{.status = 404}, 255, "invalid setup\n"},
      {{.status = 204}, 255, "error parsing response - "},
      // A sealed object without a status prints the empty status: one line end, nothing else.
      {{.status = 200, .body = *models::encryptEnvelope(*pub, "{}")}, 0, "\n"},
      {{.status = 201, .body = *models::encryptEnvelope(*pub, "[1]")},
       255,
       "error parsing response - "},
      {{.status = 200, .body = std::string(344, '!')},
       255,
       "error decrypting response - error decrypting data - "},
      {{.status = 200, .body = std::string(100, 'A')}, 255, "error decrypting response - "},
      {{.status = 200,
        .body = *models::encryptEnvelope(*models::parsePublicKeyPem(testKeys(1).publicPem), "{}")},
       255,
       "error decrypting response - error decrypting data - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer.status) + " " + c.out);
    service.on("POST", "/r/verify/", c.answer);
    RunResult r = runOrvel(home, {"verify"}, env());
    EXPECT_EQ(r.status, c.status);
    // The size test has to come first: for "\n", size() - 2 would wrap round to a huge position
    // and compare would throw. That one-character case is therefore compared exactly, as are the
    // messages ending in a line break.
    const bool prefix = c.out.size() >= 2 && c.out.compare(c.out.size() - 2, 2, "- ") == 0;
    if (prefix) {
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
      EXPECT_EQ(r.out.back(), '\n') << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

TEST(EnrolmentTls, SkipTlsIsNeededForASelfSignedService) {
  FakeHome home;
  FakeService service(/*https=*/true);
  service.on("POST", "/r/system/", Scripted{.status = 201, .body = enrolmentBody(testKeys())});
  service.on("POST", "/r/verify/",
             [](const FakeRequest& req) { return verifyAnswer(req, "ok", testKeys()); });
  std::map<std::string, std::string> env{{"ORVEL_HOST_OVERRIDE", service.url()}};

  RunResult refused = runOrvel(home, {"init", "-pin", "1"}, env);
  EXPECT_EQ(refused.status, 255);
  // Only the fixed start of the message is checked; the reason after the dash is left open.
  EXPECT_NE(refused.out.find("Error retrieving configuration, try again in 10 seconds - "),
            std::string::npos)
      << refused.out;

  // Both commands are given the option, and each announces it in its own way: init in lower case
  // after its first line, verify with a capital before its status.
  RunResult skipped = runOrvel(home, {"init", "-pin", "1", "-skip_tls"}, env);
  EXPECT_EQ(skipped.status, 0);
  EXPECT_EQ(
      skipped.out,
      "Authenticating, it can take few seconds...\nskipping TLS\nSystem successfully setup\n");

  RunResult verified = runOrvel(home, {"verify", "-skip_tls"}, env);
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.out, "Skipping TLS\nok\n");
}

// The header goes out even when the option is missing: a service that refuses the empty PIN
// yields "Wrong PIN". The raw server shows the header as it was sent, value and all.
TEST(EnrolmentPin, InitWithoutPinSendsTheHeaderEmpty) {
  FakeHome home;
  RawHttpServer raw("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  RunResult r = runOrvel(home, {"init"}, {{"ORVEL_HOST_OVERRIDE", raw.url()}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Authenticating, it can take few seconds...\nWrong PIN\n");
  const auto heads = raw.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("POST /r/system/ HTTP/1.1\r\n", 0), 0u) << heads[0];
  // The pattern allows spaces after the colon but no value, so a PIN of any kind fails it. The
  // added line break lets the header match even if it is the last line of the head.
  EXPECT_THAT(heads[0] + "\r\n", ::testing::ContainsRegex("\r\nX-Orvel-Pin: *\r\n")) << heads[0];
  EXPECT_FALSE(fileExists(home.orvelDir() + "/cfg.yaml"));
}

TEST_F(Enrolment, ReEnrolmentReplacesTheEarlierRecordWhole) {
  // The earlier record has its own id, fleet, token and site, so a field carried over into the new
  // file can be recognised by its value.
  orvel::testing::enrol(home, "https://old-site.invalid",
                        {.uuid = "old-system", .fleet = "old-fleet", .token = "OLD-TOKEN"});
  // Widened so that the 0600 checked at the end has to come from init and not from the file it
  // found.
  ASSERT_EQ(::chmod(cfgPath().c_str(), 0644), 0);
  service.on("POST", "/r/system/", Scripted{.status = 201, .body = enrolmentBody(testKeys(1))});
  RunResult r = init();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Authenticating, it can take few seconds...\nSystem successfully setup\n");
  const std::string cfg = readText(cfgPath());
  EXPECT_EQ(cfg.rfind("uuid: sys-1\nfleet: fleet-a\nclient_id: mqtt-7\ntoken: TOKEN-SECRET-1\n", 0),
            0u)
      << cfg;
  for (const std::string gone : {"old-system", "old-fleet", "OLD-TOKEN", "old-site.invalid"}) {
    EXPECT_EQ(cfg.find(gone), std::string::npos) << gone << " is left in\n" << cfg;
  }
  // The new key pair replaced the old one: its first base64 line is in the file, the old one's not.
  const auto secondLine = [](const std::string& pem) {
    // The first line of a PEM text is the BEGIN marker, which both public keys share, so the
    // second is taken: for "A\nB\nC" start is 2, the next newline is at 3 and the result is "B". A
    // single line is searched for because the file indents the key, so the whole text would not
    // match.
    const size_t start = pem.find('\n') + 1;
    return pem.substr(start, pem.find('\n', start) - start);
  };
  EXPECT_NE(cfg.find(secondLine(testKeys(1).publicPem)), std::string::npos);
  EXPECT_EQ(cfg.find(secondLine(testKeys(0).publicPem)), std::string::npos);
  EXPECT_NE(cfg.find("site: " + service.url() + "\n"), std::string::npos) << cfg;
  struct stat st {};
  ASSERT_EQ(::stat(cfgPath().c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits as well, so none of those may be
  // set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(EnrolmentStore, TheOrvelDirectoryIsCreatedWhenMissingAndLeftAsFound) {
  // umask can only be read by setting it, so it is set to 0 and put back at once. The tool
  // inherits it as a child process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    std::string name;
    std::optional<mode_t> existing;  // the directory before init; nullopt: missing
    mode_t expected;
  };
  // Under a umask of 022 the created directory is expected at 0755, under 027 at 0750. The other
  // two expect the mode they started with, whatever the umask.
  const Case cases[] = {
      {"created with 0755 less the umask", std::nullopt, 0755 & ~mask},
      {"a private one stays private", 0700, 0700},
      {"an open one is not tightened", 0777, 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    FakeService service;
    service.on("POST", "/r/system/", Scripted{.status = 201, .body = enrolmentBody(testKeys())});
    if (c.existing) {
      ASSERT_EQ(::mkdir(home.orvelDir().c_str(), 0700), 0);
      // mkdir's mode is cut by the umask while chmod's is not: asking mkdir for 0777 under 022
      // would give 0755, and the open case would not be tested.
      ASSERT_EQ(::chmod(home.orvelDir().c_str(), *c.existing), 0);
    }
    RunResult r =
        runOrvel(home, {"init", "-pin", "1234"}, {{"ORVEL_HOST_OVERRIDE", service.url()}});
    ASSERT_EQ(r.status, 0) << r.out;
    struct stat st {};
    ASSERT_EQ(::stat(home.orvelDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
}

}  // namespace
}  // namespace orvel::testing
