// The pieces of the doctor's look at a service: addresses, credentials in them, and dates.

#include "net/probe.hpp"

#include <gtest/gtest.h>

namespace orvel::net {
namespace {

TEST(ParseAddress, SplitsWhatTheCommandsWouldConnectTo) {
  struct Case {
    std::string url;
    std::string scheme, host, port;
    bool ipLiteral;
  };
  const Case cases[] = {
      {"https://app.orvel-fms.example.com", "https", "app.orvel-fms.example.com", "443", false},
      {"http://127.0.0.1:8080", "http", "127.0.0.1", "8080", true},
      {"HTTP://127.0.0.1:8080/", "http", "127.0.0.1", "8080", true},
      {"http://[::1]:9000", "http", "::1", "9000", true},
      {"https://user:pw@host.example:8443/base", "https", "host.example", "8443", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto address = parseAddress(c.url);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->scheme, c.scheme);
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->ipLiteral, c.ipLiteral);
  }
  for (const char* bad : {"", "app", "://nohost", "https://"}) {
    EXPECT_FALSE(parseAddress(bad).has_value()) << bad;
  }
}

TEST(WithoutCredentials, LeavesNoSecretInAnAddress) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://app.example.com/path?q=1", "https://app.example.com/path?q=1"},
      {"http://robot:s3cret@proxy.local:3128", "http://proxy.local:3128/"},
      {"http://robot@proxy.local:3128", "http://proxy.local:3128/"},
      {"robot:s3cret@proxy.local:3128", "http://proxy.local:3128/"},
      {"https://orvel-cli:tok%40en@code.example/org/repo.git", "https://code.example/org/repo.git"},
      {"http://robot:s3cret@", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withoutCredentials(c.url), c.shown) << c.url;
  }
}

TEST(ParseDate, ReadsHttpAndCertificateDates) {
  // 784111777 is 1994-11-06T08:49:37Z, the example date of the HTTP specification.
  EXPECT_EQ(parseDate("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::time_t>(784111777));
  EXPECT_EQ(parseDate("Nov  6 08:49:37 1994 GMT"), std::optional<std::time_t>(784111777));
  EXPECT_EQ(parseDate("Thu, 01 Jan 1970 00:00:00 GMT"), std::optional<std::time_t>(0));
  EXPECT_FALSE(parseDate("").has_value());
  EXPECT_FALSE(parseDate("not a date").has_value());
}

TEST(ResolveHost, AnswersForTheMachinesOwnNames) {
  auto resolved = resolveHost("localhost", std::chrono::milliseconds(5000));
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_FALSE(resolved->empty());
  // The empty name is refused before any name server would be asked.
  auto empty = resolveHost("", std::chrono::milliseconds(5000));
  EXPECT_FALSE(empty.ok());
}

}  // namespace
}  // namespace orvel::net
