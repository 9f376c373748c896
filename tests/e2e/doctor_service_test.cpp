// doctor end to end, the way to the service: a service that is down or silent, the clock against
// its date, a certificate that does not verify, and proxy settings and odd addresses shown
// without their credentials.

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "doctor_fixture.hpp"
#include "support/ports.hpp"

namespace orvel::testing {
namespace {

TEST_F(Doctor, AServiceThatIsDownOrSilentEndsWithinTheBound) {
  struct Case {
    std::string name;
    bool listens;
    std::string mentions;
  };
  const Case cases[] = {
      {"down", false, "Could"},  // the client's "Couldn't connect" / "Could not connect"
      {"silent", true, "timed out"},
  };
  enrolHere();
  cloneAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held for the whole run, so that no other program can take the port meanwhile.
    std::optional<RefusingPort> refusing;
    std::optional<SilentPort> silent;
    if (c.listens) {
      silent.emplace();
    } else {
      refusing.emplace();
    }
    const std::string url = c.listens ? silent->url() : refusing->url();
    DoctorRun run = doctor({}, {{"ORVEL_HOST_OVERRIDE", url}});
    EXPECT_EQ(run.result.status, 255);
    EXPECT_EQ(run.report["service-dns"].mark, "[ ok ]");
    EXPECT_EQ(run.report["service"].mark, "[FAIL]");
    EXPECT_NE(run.report["service"].text.find(c.mentions), std::string::npos)
        << run.report["service"].text;
    for (const char* id : {"clock", "enrolment", "fleet"}) {
      EXPECT_EQ(run.report[id].mark, "[skip]") << id;
      EXPECT_NE(run.report[id].text.find("service failed"), std::string::npos) << id;
    }
    // The local checks do not wait for the network.
    EXPECT_EQ(run.report["agent-repo"].mark, "[ ok ]") << run.report["agent-repo"].text;
    // The bound is 15 s, and the text tells it from the stall limit (a minute by default); no
    // time is measured, so a loaded machine cannot fail it. Without a bound the silent peer would
    // hold the run until it is killed at the end of the run's guard, which fails the test.
  }
}

TEST_F(Doctor, ClockAgainstTheServiceDate) {
  struct Case {
    std::chrono::seconds serviceAhead;
    std::string mark;
    std::string mentions;
    int status;
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Case cases[] = {
      {seconds(0), "[ ok ]", "", 0},
      {minutes(5), "[warn]", "5 min behind", 0},
      {hours(2), "[FAIL]", "2 h behind", 255},
      {-hours(2), "[FAIL]", "2 h ahead of", 255},
  };
  enrolHere();
  serveHealthy();
  cloneAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serviceAhead.count());
    service.setClockOffset(c.serviceAhead);
    DoctorRun run = doctor();
    EXPECT_EQ(run.result.status, c.status) << run.result.out;
    EXPECT_EQ(run.report["clock"].mark, c.mark) << run.report["clock"].text;
    EXPECT_NE(run.report["clock"].text.find(c.mentions), std::string::npos)
        << run.report["clock"].text;
    if (c.mark == "[FAIL]") {
      EXPECT_NE(run.report["clock"].hint.find("TLS"), std::string::npos);
      EXPECT_NE(run.report["clock"].hint.find("tokens"), std::string::npos);
    }
  }
}

// The certificate's end of validity as the openssl program reads it, in seconds from now.
long secondsLeftOnCertificate() {
  RunOptions options;
  options.args = {"x509", "-enddate", "-noout", "-in", FakeService::certificatePath()};
  RunResult r = runProgram("/usr/bin/openssl", options);
  // notAfter=Mar 10 12:00:00 2026 GMT
  std::tm tm{};
  const std::string text = r.out.substr(r.out.find('=') + 1);
  if (::strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm) == nullptr) return -1;
  return static_cast<long>(std::difftime(::timegm(&tm), std::time(nullptr)));
}

std::string expiresIn(long days) {
  return "expires in " + std::to_string(days) + (days == 1 ? " day" : " days");
}

TEST(DoctorTls, ACertificateThatDoesNotVerify) {
  FakeHome home;
  FakeService service(/*https=*/true);
  enrol(home, service.url(), {.token = kSetupToken});
  service.on("POST", "/r/verify/",
             Scripted{.body = seal(R"({"status":"System verified: sys-1"})")});
  service.on("GET", "/r/setup/", Scripted{.body = seal(fleetOfOne("ROS"))});
  // The certificate is valid for whole days from the second it was made, so the tool, reading
  // the clock a moment later, may count one whole day fewer than this.
  const long left = secondsLeftOnCertificate();
  ASSERT_GE(left, 0);
  const std::string expiry = expiresIn(left / 86400);
  const std::string expiryLater = left % 86400 < 60 ? expiresIn(left / 86400 - 1) : expiry;

  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"doctor"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = runOrvel(home, args, {{"ORVEL_HOST_OVERRIDE", service.url()}});
    EXPECT_EQ(r.out.find(kSetupToken), std::string::npos);
    return std::make_pair(r, parse(r.out));
  };

  auto [strict, strictReport] = run({});
  EXPECT_EQ(strict.status, 255);
  EXPECT_EQ(strictReport["service-tls"].mark, "[FAIL]") << strict.out;
  EXPECT_NE(strictReport["service-tls"].text.find("does not verify"), std::string::npos);
  EXPECT_TRUE(strictReport["service-tls"].text.find(expiry) != std::string::npos ||
              strictReport["service-tls"].text.find(expiryLater) != std::string::npos)
      << strictReport["service-tls"].text;
  // Without -skip_tls the sealed round trip fails as verify would.
  EXPECT_EQ(strictReport["enrolment"].mark, "[FAIL]");
  // The service's answer and its clock do not depend on trusting the certificate.
  EXPECT_EQ(strictReport["service"].mark, "[ ok ]");
  EXPECT_EQ(strictReport["clock"].mark, "[ ok ]");

  auto [skipping, skippingReport] = run({"-skip_tls"});
  EXPECT_EQ(skippingReport["service-tls"].mark, "[warn]") << skipping.out;
  EXPECT_NE(skippingReport["service-tls"].hint.find("-skip_tls"), std::string::npos);
  EXPECT_EQ(skippingReport["enrolment"].mark, "[ ok ]") << skipping.out;
  EXPECT_EQ(skippingReport["fleet"].mark, "[ ok ]") << skipping.out;
  // -skip_tls prints no skip message here: the report is the only output.
  EXPECT_EQ(skipping.out.find("kipping TLS"), std::string::npos);
}

TEST_F(Doctor, ProxySettingsAreShownWithoutCredentials) {
  enrolHere();
  serveHealthy();
  cloneAgent();
  const std::string proxy = std::string("http://robot:") + kProxyPassword + "@127.0.0.1:9";
  // A "#" in the password ends the address's authority early: no reader takes it apart.
  const std::string unreadable = std::string("http://robot:Pa#") + kProxyPassword + "@127.0.0.1:9";
  struct Case {
    std::map<std::string, std::string> env;
    std::string mentions;
    std::string shown;  // how the proxy value is shown; "" when none is set
    std::string proxyMark;
    std::string serviceMark;
  };
  const Case cases[] = {
      {{}, "none set", "", "[ ok ]", "[ ok ]"},
      {{{"http_proxy", proxy}, {"no_proxy", "localhost,127.0.0.1"}},
       "no_proxy sends requests to 127.0.0.1 straight to it",
       "http://127.0.0.1:9/ (credentials not shown)",
       "[ ok ]",
       "[ ok ]"},
      {{{"http_proxy", proxy}, {"no_proxy", "example.com"}},
       "requests to 127.0.0.1 go through http_proxy",
       "http://127.0.0.1:9/ (credentials not shown)",
       "[ ok ]",
       "[FAIL]"},
      {{{"https_proxy", proxy}},
       "none applies to http requests to 127.0.0.1",
       "http://127.0.0.1:9/ (credentials not shown)",
       "[ ok ]",
       "[ ok ]"},
      {{{"http_proxy", unreadable}},
       "requests to 127.0.0.1 fail: the proxy address in http_proxy cannot be read",
       "(not shown: it cannot be read as an address)",
       "[FAIL]",
       "[FAIL]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mentions);
    DoctorRun run = doctor({}, c.env);
    EXPECT_EQ(run.report["proxy"].mark, c.proxyMark);
    EXPECT_NE(run.report["proxy"].text.find(c.mentions), std::string::npos)
        << run.report["proxy"].text;
    EXPECT_NE(run.report["proxy"].text.find(c.shown), std::string::npos)
        << run.report["proxy"].text;
    // Port 9 takes no connection: a request sent through the proxy fails, and one through a
    // proxy that cannot be read is not sent at all.
    EXPECT_EQ(run.report["service"].mark, c.serviceMark) << run.report["service"].text;
  }
}

TEST_F(Doctor, OddAddressesAreShownWithoutTheirPassword) {
  enrolHere();
  serveHealthy();
  cloneAgent();
  const std::string secret = "ODD-ADDRESS-SECRET";
  const std::string unreadable = "(an address that cannot be read, not shown)";
  // The service address in a form libcurl reads (one slash after the scheme), which is no path.
  const std::string port = service.url().substr(service.url().rfind(':') + 1);
  DoctorRun odd =
      doctor({}, {{"ORVEL_HOST_OVERRIDE", "http:/user:" + secret + "@127.0.0.1:" + port}});
  EXPECT_NE(odd.report["service-dns"].text.find("http://127.0.0.1:" + port +
                                                "/ (from ORVEL_HOST_OVERRIDE)"),
            std::string::npos)
      << odd.report["service-dns"].text;
  EXPECT_EQ(odd.result.out.find(secret), std::string::npos) << odd.result.out;
  EXPECT_EQ(odd.result.err.find(secret), std::string::npos) << odd.result.err;

  // Git origins and agent repository addresses: URLs with one slash, the scp-like form with a
  // password, and what neither reader takes.
  struct Case {
    std::string origin, expected;
    std::string shownOrigin, shownExpected;
  };
  const Case cases[] = {
      {"http:/robot:" + secret + "@127.0.0.1:9/keenon.git",
       "ssh:/git:" + secret + "@127.0.0.1/keenon.git", "http://127.0.0.1:9/keenon.git",
       "ssh://127.0.0.1/keenon.git"},
      {"git_user:" + secret + "@code.example:org/keenon.git", "git@code.example:org/keenon.git",
       "git_user@code.example:org/keenon.git", "git@code.example:org/keenon.git"},
      {"robot:" + secret + "@code.example:org/keenon.git",
       "./odd/robot:" + secret + "@code.example:keenon.git", unreadable, unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shownOrigin);
    runGit({"remote", "set-url", "origin", c.origin}, package());
    DoctorRun run = doctor({}, {{"KEENON_REPO_HTTP_URL", c.expected}});
    const Line& repo = run.report["agent-repo"];
    EXPECT_EQ(repo.mark, "[FAIL]") << repo.text;
    EXPECT_NE(repo.text.find("origin is " + c.shownOrigin + ", expected " + c.shownExpected),
              std::string::npos)
        << repo.text;
    EXPECT_NE(repo.hint.find("remote set-url origin"), std::string::npos) << repo.hint;
    EXPECT_EQ(run.result.out.find(secret), std::string::npos) << run.result.out;
    EXPECT_EQ(run.result.err.find(secret), std::string::npos) << run.result.err;
  }
}

}  // namespace
}  // namespace orvel::testing
