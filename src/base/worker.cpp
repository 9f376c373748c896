/*
 * Starts threads through one helper that returns a failed start as an error value. A Worker keeps
 * its thread and joins it, while startDetached lets it go. Both starts draw on a process-wide
 * counter that tests set.
 */
#include "base/worker.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvel::base {
namespace {

std::atomic<int> gStartsLeft{-1};

Error startError(int err) {
  return Error(std::string("cannot start a thread: ") + std::strerror(err));
}

// A thread, or the error that kept it from starting.
Result<std::thread> newThread(std::function<void()> work) {
  int left = gStartsLeft.load();
  // Takes one start from the counter atomically; a negative value skips the loop. left holds the
  // value from before the exchange, so 1 still starts a thread and 0 fails.
  while (left >= 0 && !gStartsLeft.compare_exchange_weak(left, left == 0 ? 0 : left - 1)) {
  }
  if (left == 0) return startError(EAGAIN);
  try {
    return std::thread([work = std::move(work)] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      work();
    });
  } catch (const std::system_error& e) {
    return startError(e.code().value());
  }
}

}  // namespace

Result<Worker> Worker::start(std::function<void()> work) {
  auto thread = newThread(std::move(work));
  if (!thread) return thread.error();
  return Worker(std::move(*thread));
}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    // Move-assigning over a joinable std::thread would terminate the process, so the old work is
    // waited for first.
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

Status startDetached(std::function<void()> work) {
  auto thread = newThread(std::move(work));
  if (!thread) return thread.error();
  thread->detach();
  return ok();
}

namespace testing {
void failThreadStartsAfter(int starts) { gStartsLeft.store(starts); }
}  // namespace testing

}  // namespace orvel::base
