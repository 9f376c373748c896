#pragma once
// The one way work runs on another thread. The system may have no thread to give (a limit on
// processes, RLIMIT_NPROC or `ulimit -u`, or memory for the stack running out), and std::thread
// then throws; starting here says so as an error instead, which each caller answers: by doing the
// work itself, or by failing with the cause named.
//
//   auto worker = base::Worker::start([&] { ... });
//   if (!worker) return worker.error();  // "cannot start a thread: Resource temporarily
//   unavailable"
//   ...                                   // the work runs; the worker's end waits for it
//
// A Worker waits for its thread when it goes (or at join()); startDetached is for work that
// nobody waits for and that only ever touches state it shares by shared_ptr.

#include <functional>
#include <thread>

#include "base/error.hpp"

namespace orvel::base {

class Worker {
 public:
  Worker() = default;
  // Runs work on a thread of its own. Signals for the process stay with the threads that were
  // there before (the main thread and its handlers): the new thread blocks them all. A program
  // started from it would inherit that mask, and could not be interrupted: start programs from
  // the main thread, or give the child a mask of its own (POSIX_SPAWN_SETSIGMASK).
  static Result<Worker> start(std::function<void()> work);

  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&& other) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { join(); }

  // Waits for the work to end; does nothing when no thread runs.
  void join();
  bool running() const { return thread_.joinable(); }

 private:
  explicit Worker(std::thread thread) : thread_(std::move(thread)) {}
  std::thread thread_;
};

// Runs work on a thread that nobody waits for.
Status startDetached(std::function<void()> work);

namespace testing {
// For tests: the next `starts` starts succeed, and every one after them fails as when the system
// has no thread to give. A negative number lets every start succeed again.
void failThreadStartsAfter(int starts);
}  // namespace testing

}  // namespace orvel::base
