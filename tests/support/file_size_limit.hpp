#pragma once
// Runs code while regular files cannot grow past a size, so that a write beyond it fails with
// EFBIG as on a full disk.

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>

namespace orvel::testing {

// In this process, not a forked child: a child of a threaded process (the fake service runs a
// thread) can deadlock on a lock held at fork time, which the sanitizer's allocator makes likely.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(size_t limitBytes) : previous_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit limited = saved_;
    limited.rlim_cur = limitBytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  sighandler_t previous_;
  struct rlimit saved_ {};
};

// What body returns, run under the limit.
template <class Body>
decltype(auto) withFileSizeLimit(size_t limitBytes, Body&& body) {
  FileSizeLimit limit(limitBytes);
  return body();
}

}  // namespace orvel::testing
