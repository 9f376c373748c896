// The pieces of the doctor's look at a service: host names and dates.

#include "net/probe.hpp"

#include <gtest/gtest.h>

#include "support/thread_limit.hpp"

namespace orvel::net {
namespace {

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

TEST(ResolveHost, WithoutAThreadForTheLookupNamesTheCause) {
  constexpr const char* kNoThread =
      "the lookup did not start - cannot start a thread: Resource temporarily unavailable";
  {
    testing::ThreadStartsFailAfter failing(0);
    auto resolved = resolveHost("localhost", std::chrono::milliseconds(5000));
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error().message(), kNoThread);
  }
  EXPECT_EQ(testing::runWithoutThreads([]() -> std::string {
              auto resolved = resolveHost("localhost", std::chrono::milliseconds(5000));
              if (resolved) return "resolved";
              return resolved.error().message() == kNoThread ? "" : resolved.error().message();
            }),
            "");
}

}  // namespace
}  // namespace orvel::net
