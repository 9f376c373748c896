#include "base/signal_cleanup.hpp"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace orvel::base {
namespace {

// SIGQUIT (Ctrl-\) ends the process as SIGTERM does; its core dump is already refused.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The handler reads these, so they live in static storage with a fixed size: no allocation, no
// lock and no destructor stand between a signal and the unlink.
struct Slot {
  std::atomic<bool> active{false};
  char path[PATH_MAX];
};
Slot slots[8];

struct sigaction previous[kSignalCount];
bool installed[kSignalCount];
int registered = 0;
std::mutex registry;

extern "C" void removeAndReraise(int sig) {
  const int savedErrno = errno;
  for (Slot& slot : slots) {
    if (slot.active.load(std::memory_order_acquire)) ::unlink(slot.path);
  }
  // The signal stays blocked until this handler returns; then it is delivered again under the
  // disposition found before: the default ends the process by this signal.
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &previous[i], nullptr);
  }
  ::raise(sig);
  errno = savedErrno;
}

void install() {
  struct sigaction ours {};
  ours.sa_handler = removeAndReraise;
  ours.sa_flags = SA_RESTART;
  sigemptyset(&ours.sa_mask);
  for (int sig : kSignals) sigaddset(&ours.sa_mask, sig);
  for (int i = 0; i < kSignalCount; ++i) {
    installed[i] = false;
    struct sigaction current {};
    if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
    // Ignored (nohup, a service manager): the signal cannot end the process, so there is
    // nothing to clean up after it.
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
    previous[i] = current;
    installed[i] = ::sigaction(kSignals[i], &ours, nullptr) == 0;
  }
}

void restore() {
  for (int i = 0; i < kSignalCount; ++i) {
    if (installed[i]) ::sigaction(kSignals[i], &previous[i], nullptr);
    installed[i] = false;
  }
}

}  // namespace

int removeOnSignal(const char* path) {
  const size_t length = std::strlen(path);
  if (length >= PATH_MAX) return -1;
  std::lock_guard lock(registry);
  for (int i = 0; i < static_cast<int>(sizeof slots / sizeof slots[0]); ++i) {
    Slot& slot = slots[i];
    if (slot.active.load(std::memory_order_relaxed)) continue;
    std::memcpy(slot.path, path, length + 1);
    slot.active.store(true, std::memory_order_release);
    if (registered++ == 0) install();
    return i;
  }
  return -1;
}

void keepOnSignal(int registration) {
  if (registration < 0) return;
  std::lock_guard lock(registry);
  Slot& slot = slots[registration];
  if (!slot.active.load(std::memory_order_relaxed)) return;
  slot.active.store(false, std::memory_order_release);
  if (--registered == 0) restore();
}

}  // namespace orvel::base
