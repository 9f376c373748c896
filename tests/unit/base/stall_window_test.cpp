// The stall limit counts bytes within a window; settings come from the environment.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/transfer_limits.hpp"

namespace orvel::base {
namespace {

using namespace std::chrono_literals;
using Clock = StallWindow::Clock;

TEST(StallWindow, LessThanOneKibWithinTheWindowExpires) {
  struct Step {
    std::chrono::milliseconds at;
    uint64_t bytes;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::chrono::milliseconds checkedAt;
    bool expired;
  };
  const Case cases[] = {
      {"nothing at all", {}, 2000ms, true},
      {"nothing yet", {}, 1999ms, false},
      {"a drip of two bytes a second", {{500ms, 1}, {1000ms, 2}, {1500ms, 1}}, 2000ms, true},
      {"1023 bytes are not enough", {{100ms, 1023}}, 2000ms, true},
      {"1 KiB starts a new window", {{1500ms, 1024}}, 3000ms, false},
      {"the new window expires in turn", {{1500ms, 1024}}, 3500ms, true},
      {"pieces add up", {{300ms, 600}, {1200ms, 600}}, 3100ms, false},
      {"what counted before a new window does not carry over",
       {{300ms, 1500}, {1000ms, 1000}},
       2300ms,
       true},
  };
  for (const Case& c : cases) {
    const Clock::time_point start{};
    StallWindow window(2s, start);
    for (const Step& step : c.steps) window.moved(step.bytes, start + step.at);
    EXPECT_EQ(window.expired(start + c.checkedAt), c.expired) << c.name;
  }
}

TEST(StallWindow, RestartBeginsAFreshWindow) {
  const Clock::time_point start{};
  StallWindow window(1s, start);
  window.moved(1000, start + 100ms);
  window.restart(start + 900ms);
  EXPECT_FALSE(window.expired(start + 1800ms));
  // The bytes before the restart no longer count towards the 1 KiB.
  window.moved(100, start + 1000ms);
  EXPECT_TRUE(window.expired(start + 1900ms));
}

TEST(TransferSettings, SecondsFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    long connect, stall;
  };
  const Case cases[] = {{nullptr, 30, 60}, {"", 30, 60},   {"5", 5, 5},    {"0", 30, 60},
                        {"-3", 30, 60},    {"2s", 30, 60}, {" 7", 30, 60}, {"120", 120, 120}};
  for (const Case& c : cases) {
    for (const char* name : {"ORVEL_CONNECT_TIMEOUT", "ORVEL_STALL_TIMEOUT"}) {
      if (c.value == nullptr) {
        ::unsetenv(name);
      } else {
        ::setenv(name, c.value, 1);
      }
    }
    EXPECT_EQ(connectTimeout().count(), c.connect) << (c.value ? c.value : "unset");
    EXPECT_EQ(stallTimeout().count(), c.stall) << (c.value ? c.value : "unset");
  }
  ::unsetenv("ORVEL_CONNECT_TIMEOUT");
  ::unsetenv("ORVEL_STALL_TIMEOUT");
  EXPECT_EQ(stallMessage(60s),
            "transfer stalled: less than 1 KiB moved in 60 seconds (ORVEL_STALL_TIMEOUT)");
  EXPECT_EQ(stallMessage(1s),
            "transfer stalled: less than 1 KiB moved in 1 second (ORVEL_STALL_TIMEOUT)");
}

}  // namespace
}  // namespace orvel::base
