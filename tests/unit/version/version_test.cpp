/*
 * Checks the text that Line builds from a version, the service domain in use and the default
 * domain. A table of cases pairs these three inputs with the exact line wanted, and one loop runs
 * them all.
 */
#include <gtest/gtest.h>

#include "version/command.hpp"

namespace orvel::version {
namespace {

// The views point at string literals, which outlive the test; a view of a temporary string would
// dangle.
struct LineCase {
  std::string_view version;
  std::string_view domain;
  std::string_view defaultDomain;
  std::string want;
};

TEST(VersionLine, NamesTheServiceDomainOnlyWhenTheBuildChangedIt) {
  const LineCase cases[] = {
      {"0.2.0", "orvel-fms.example.com", "orvel-fms.example.com", "orvel 0.2.0"},
      {"0.2.0+git20250102.1a2b3c4", "orvel-fms.example.com", "orvel-fms.example.com",
       "orvel 0.2.0+git20250102.1a2b3c4"},
      {"0.2.0", "fms.plant.example.org", "orvel-fms.example.com",
       "orvel 0.2.0 (service domain fms.plant.example.org)"},
      // Only an exact match is the default: a domain that merely contains it was changed.
      {"1.0.0", "example.com", "orvel-fms.example.com", "orvel 1.0.0 (service domain example.com)"},
      {"1.0.0", "orvel-fms.example.com.", "orvel-fms.example.com",
       "orvel 1.0.0 (service domain orvel-fms.example.com.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + std::string(c.domain));
    EXPECT_EQ(Line(c.version, c.domain, c.defaultDomain), c.want);
  }
}

}  // namespace
}  // namespace orvel::version
