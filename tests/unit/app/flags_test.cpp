/*
 * Checks how command-line options are parsed and how a site name becomes a host address. The
 * option cases are a table: each one parses its arguments with a fresh FlagSet bound to local
 * variables and compares those with the expected values. The host tests depend on an environment
 * variable, which their fixture clears around each test.
 */
#include "flags.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "models/constants.hpp"

namespace orvel {
namespace {

// The defaults equal the starting values of the bound variables below, so a case names only the
// fields its arguments should change.
struct Parsed {
  std::string site = "app";
  std::string pin;
  bool http = true;
  bool split = false;
};

struct ParseCase {
  std::vector<std::string> args;
  Parsed want;
};

TEST(FlagSet, ParsesValuesAsTheOptionSyntaxSays) {
  const ParseCase cases[] = {
      {{"-site", "staging"}, {.site = "staging"}},
      {{"--site=staging"}, {.site = "staging"}},
      {{"-site="}, {.site = ""}},
      {{"-site", "a", "-site", "b"}, {.site = "b"}},
      {{"-split"}, {.split = true}},
      {{"extra", "-split"}, {}},
      // A boolean takes a value only after "=", so "false" ends the options here.
      {{"-http", "false", "-split"}, {.http = true}},
      {{"-http=false"}, {.http = false}},
      {{"-http=F", "-split=T"}, {.http = false, .split = true}},
      {{"-http=0", "--split=1"}, {.http = false, .split = true}},
      {{"-pin", "-1234"}, {.pin = "-1234"}},
      {{"-pin=a=b"}, {.pin = "a=b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet flags("orvel");
    // These are the defaults as well: an option that is not given must leave its variable as it
    // was.
    std::string site = "app", pin;
    bool http = true, split = false;
    flags.addText("site", site, "");
    flags.addText("pin", pin, "");
    flags.addBool("http", http, "");
    flags.addBool("split", split, "");
    ASSERT_EQ(flags.parse(c.args), FlagSet::Outcome::Parsed) << flags.diagnostics();
    EXPECT_EQ(site, c.want.site);
    EXPECT_EQ(pin, c.want.pin);
    EXPECT_EQ(http, c.want.http);
    EXPECT_EQ(split, c.want.split);
  }
}

TEST(FlagSet, AcceptsEveryBooleanSpelling) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    // Starts as the opposite of the expected value, so the check also proves that the parser
    // stored its result.
    bool b = false;
    EXPECT_TRUE(parseBoolText(t, b) && b) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    bool b = true;
    EXPECT_TRUE(parseBoolText(f, b) && !b) << f;
  }
  bool b = false;
  for (const char* bad : {"", "yes", "tRUE", "2", " true"})
    EXPECT_FALSE(parseBoolText(bad, b)) << bad;
}

class OrvelHost : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so an inherited value or one left by an earlier
  // test would change the results.
  void SetUp() override { ::unsetenv("ORVEL_HOST_OVERRIDE"); }
  void TearDown() override { ::unsetenv("ORVEL_HOST_OVERRIDE"); }
};

TEST_F(OrvelHost, ResolvesSitesAndTheOverride) {
  const std::string domain = ORVEL_SERVICE_DOMAIN;
  std::string staging = "staging", empty, whole = "http://127.0.0.1:8080", slash = "https://x/",
              shortHttp = "htt", upper = "HTTPS://x";
  EXPECT_EQ(models::GetOrvelHost(nullptr), "https://app." + domain);
  EXPECT_EQ(models::GetOrvelHost(&staging), "https://staging." + domain);
  // Only a null pointer selects "app"; an empty name is used as it is.
  EXPECT_EQ(models::GetOrvelHost(&empty), "https://." + domain);
  EXPECT_EQ(models::GetOrvelHost(&whole), whole);
  EXPECT_EQ(models::GetOrvelHost(&slash), slash);
  EXPECT_EQ(models::GetOrvelHost(&shortHttp), "https://htt." + domain);
  EXPECT_EQ(models::GetOrvelHost(&upper), "https://HTTPS://x." + domain);

  ::setenv("ORVEL_HOST_OVERRIDE", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(models::GetOrvelHost(&staging), "http://127.0.0.1:9/");
  ::setenv("ORVEL_HOST_OVERRIDE", "", 1);
  // An empty override counts as none, so the site decides again.
  EXPECT_EQ(models::GetOrvelHost(&staging), "https://staging." + domain);
}

}  // namespace
}  // namespace orvel
