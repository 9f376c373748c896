// The runner of the doctor's table: prerequisites, report order and concurrency.

#include "doctor/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/thread_limit.hpp"

namespace orvel::doctor {
namespace {

// Check functions are plain functions; what they share with the test lives here.
struct Probe {
  std::atomic<int> calls[8];
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  void reset() {
    for (auto& c : calls) c = 0;
    std::lock_guard lock(mutex);
    started = 0;
  }
};
Probe probe;

template <int N>
Finding passes(Context&) {
  ++probe.calls[N];
  return Finding::ok("fine");
}

template <int N>
Finding fails(Context&) {
  ++probe.calls[N];
  return Finding::failed("broken", "mend it");
}

template <int N>
Finding warns(Context&) {
  ++probe.calls[N];
  return Finding::warning("shaky", "look at it");
}

// Finishes only once the other check of its round has started too; run one after the other,
// the first would give up waiting.
template <int N>
Finding meets(Context&) {
  ++probe.calls[N];
  std::unique_lock lock(probe.mutex);
  ++probe.started;
  probe.changed.notify_all();
  if (!probe.changed.wait_for(lock, std::chrono::seconds(10), [] { return probe.started >= 2; })) {
    return Finding::failed("ran alone", "");
  }
  return Finding::ok("met");
}

template <int N>
Finding throws(Context&) {
  ++probe.calls[N];
  throw std::runtime_error("boom");
}

// Finishes only after check Later of the same round has run, so that the later one is done first
// however the threads are scheduled (the wait is bounded should the runner run them in turn).
template <int N, int Later>
Finding slow(Context&) {
  ++probe.calls[N];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (probe.calls[Later] == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return probe.calls[Later] == 0 ? Finding::failed("ran alone", "") : Finding::ok("slow");
}

struct Seen {
  std::vector<std::size_t> order;
  std::vector<Finding> findings;
};

Seen run(std::span<const Check> table) {
  probe.reset();
  Context context;
  Seen seen;
  seen.findings =
      runChecks(table, context, [&](std::size_t i, const Finding&) { seen.order.push_back(i); });
  return seen;
}

TEST(Runner, AFailedPrerequisiteSkipsEveryCheckBuiltOnIt) {
  const Check table[] = {
      {"a", "a", fails<0>, {}, {}},     {"b", "b", passes<1>, {"a"}, {}},
      {"c", "c", passes<2>, {"b"}, {}}, {"d", "d", passes<3>, {}, {"a"}},
      {"e", "e", warns<4>, {}, {}},     {"f", "f", passes<5>, {"e"}, {}},
  };
  Seen seen = run(table);
  ASSERT_EQ(seen.findings.size(), 6u);
  EXPECT_EQ(seen.findings[0].outcome, Outcome::Failed);
  EXPECT_EQ(seen.findings[1].outcome, Outcome::Skipped);
  EXPECT_EQ(seen.findings[1].detail, "a failed");
  EXPECT_EQ(seen.findings[2].outcome, Outcome::Skipped);
  EXPECT_EQ(seen.findings[2].detail, "b was skipped");
  // Ordering alone is no prerequisite; a warning passes one.
  EXPECT_EQ(seen.findings[3].outcome, Outcome::Ok);
  EXPECT_EQ(seen.findings[5].outcome, Outcome::Ok);
  EXPECT_EQ(probe.calls[1], 0);
  EXPECT_EQ(probe.calls[2], 0);
  for (int i : {0, 3, 4, 5}) EXPECT_EQ(probe.calls[i], 1) << i;
}

TEST(Runner, ReportsInTableOrderWhateverFinishesFirst) {
  const Check table[] = {
      {"late", "late", passes<0>, {}, {"slow"}},
      {"slow", "slow", slow<1, 2>, {}, {}},
      {"quick", "quick", passes<2>, {}, {}},
  };
  Seen seen = run(table);
  EXPECT_EQ(seen.order, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(seen.findings[1].outcome, Outcome::Ok);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(probe.calls[i], 1) << i;
}

TEST(Runner, ChecksOfOneRoundRunSideBySide) {
  const Check table[] = {
      {"first", "first", meets<0>, {}, {}},
      {"second", "second", meets<1>, {}, {}},
  };
  Seen seen = run(table);
  EXPECT_EQ(seen.findings[0].detail, "met");
  EXPECT_EQ(seen.findings[1].detail, "met");
}

TEST(Runner, ACheckThatThrowsFailsAloneAndTheOthersGoOn) {
  const Check table[] = {
      {"bad", "bad", throws<0>, {}, {}},
      {"good", "good", passes<1>, {}, {}},
      {"after", "after", passes<2>, {"bad"}, {}},
  };
  Seen seen = run(table);
  EXPECT_EQ(seen.findings[0].outcome, Outcome::Failed);
  EXPECT_NE(seen.findings[0].detail.find("boom"), std::string::npos);
  EXPECT_FALSE(seen.findings[0].hint.empty());
  EXPECT_EQ(seen.findings[1].outcome, Outcome::Ok);
  EXPECT_EQ(seen.findings[2].outcome, Outcome::Skipped);
}

// The findings, the order they were reported in and how often each check ran, as one text.
std::string describe(const Seen& seen) {
  std::string text;
  for (std::size_t i : seen.order) text += std::to_string(i) + " ";
  for (const Finding& f : seen.findings) {
    text += "\n" + std::to_string(static_cast<int>(f.outcome)) + " " + f.detail + " / " + f.hint;
  }
  text += "\ncalls:";
  for (const auto& c : probe.calls) text += " " + std::to_string(c.load());
  return text;
}

TEST(Runner, ChecksWhoseThreadsCannotStartRunOnTheCallersThreadWithTheSameFindings) {
  const Check table[] = {
      {"a", "a", fails<0>, {}, {}},     {"b", "b", passes<1>, {}, {}},
      {"c", "c", warns<2>, {}, {}},     {"d", "d", throws<3>, {}, {}},
      {"e", "e", passes<4>, {"b"}, {}}, {"f", "f", passes<5>, {"a"}, {}},
      {"g", "g", passes<6>, {}, {"e"}},
  };
  const std::string expected = describe(run(table));
  // No thread at all, as on a machine at its limit of processes.
  EXPECT_EQ(testing::runWithoutThreads([&]() -> std::string {
              const std::string found = describe(run(table));
              return found == expected ? "" : "without threads:\n" + found;
            }),
            "");
  // Some threads, then none.
  for (int starts : {1, 2}) {
    testing::ThreadStartsFailAfter failing(starts);
    EXPECT_EQ(describe(run(table)), expected) << starts;
  }
}

TEST(Runner, APrerequisiteThatDoesNotExistNeverRuns) {
  const Check table[] = {
      {"orphan", "orphan", passes<0>, {"nowhere"}, {}},
      {"fine", "fine", passes<1>, {}, {}},
  };
  Seen seen = run(table);
  EXPECT_EQ(seen.findings[0].outcome, Outcome::Skipped);
  EXPECT_EQ(probe.calls[0], 0);
  EXPECT_EQ(seen.findings[1].outcome, Outcome::Ok);
  EXPECT_EQ(seen.order, (std::vector<std::size_t>{0, 1}));
}

TEST(Runner, TheDoctorsTableNamesOnlyItsOwnChecks) {
  auto table = checks();
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (const auto& list : {table[i].needs, table[i].after}) {
      for (auto id : list) {
        bool earlier = false;
        for (std::size_t k = 0; k < i; ++k) earlier = earlier || table[k].id == id;
        // A check comes after what it depends on, so the report reads top down.
        EXPECT_TRUE(earlier) << table[i].id << " depends on " << id;
      }
    }
  }
}

}  // namespace
}  // namespace orvel::doctor
