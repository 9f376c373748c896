#pragma once
// Running code where the system gives no new thread, as on a machine at its limit of processes.

#include <functional>
#include <string>

#include "base/worker.hpp"

namespace orvel::testing {

// While it lives, the first `starts` threads started through base::Worker start, and every one
// after them fails as when the system has no thread to give.
class ThreadStartsFailAfter {
 public:
  explicit ThreadStartsFailAfter(int starts) { base::testing::failThreadStartsAfter(starts); }
  ~ThreadStartsFailAfter() { base::testing::failThreadStartsAfter(-1); }
  ThreadStartsFailAfter(const ThreadStartsFailAfter&) = delete;
  ThreadStartsFailAfter& operator=(const ThreadStartsFailAfter&) = delete;
};

// Runs body in a forked child whose limit of processes (RLIMIT_NPROC) is none, so that every
// thread it tries to start fails as the system makes it fail (EAGAIN). Run as root, the child
// first becomes nobody, as root is exempt from the limit. body returns what went wrong, or an
// empty string; so does this, naming an exception that left body or a signal that ended the
// child. For a test process that runs no other thread at the time.
std::string runWithoutThreads(const std::function<std::string()>& body);

}  // namespace orvel::testing
