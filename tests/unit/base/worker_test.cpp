// Work on another thread: it runs, its owner waits for it, and a thread that cannot start is an
// error that names the cause, whether the system refuses it or a test does.

#include "base/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/thread_limit.hpp"

namespace orvel::base {
namespace {

constexpr const char* kNoThread = "cannot start a thread: Resource temporarily unavailable";

TEST(Worker, RunsTheWorkAndItsEndWaitsForIt) {
  std::atomic<bool> done{false};
  {
    auto worker = Worker::start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
    });
    ASSERT_TRUE(worker) << worker.error().message();
    EXPECT_TRUE(worker->running());
    Worker moved = std::move(*worker);
    EXPECT_FALSE(worker->running());
  }
  EXPECT_TRUE(done);
}

TEST(Worker, AStartThatFailsIsAnErrorNamingTheCause) {
  // The system's own refusal: no process may be added.
  EXPECT_EQ(orvel::testing::runWithoutThreads([]() -> std::string {
              bool ran = false;
              auto worker = Worker::start([&] { ran = true; });
              if (worker) return "a thread started";
              if (worker.error().message() != kNoThread) return worker.error().message();
              Status detached = startDetached([] {});
              if (detached) return "a detached thread started";
              return ran ? "the work ran" : "";
            }),
            "");

  // The test's refusal, after the starts it lets through.
  orvel::testing::ThreadStartsFailAfter failing(1);
  std::atomic<int> ran{0};
  auto first = Worker::start([&] { ++ran; });
  ASSERT_TRUE(first) << first.error().message();
  auto second = Worker::start([&] { ++ran; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kNoThread);
  Status detached = startDetached([&] { ++ran; });
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(), kNoThread);
  first->join();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace orvel::base
