#pragma once
// The time limits every transfer shares, HTTP and Git alike: a connect limit, and a stall limit
// that counts bytes. A transfer that moves less than 1 KiB within the stall window fails; a
// window in which 1 KiB moved ends there and the next one starts. Rates averaged over a few
// seconds would let a peer that drips a byte now and then hold a transfer forever.

#include <chrono>
#include <cstdint>
#include <string>

namespace orvel::base {

inline constexpr uint64_t kStallBytes = 1024;

// A time setting in whole seconds from the environment variable name: fallback when it is unset,
// empty or not a positive number.
std::chrono::seconds secondsFromEnv(const char* name, long fallback);

// "1 second", "30 seconds".
std::string secondsText(std::chrono::seconds seconds);

// ORVEL_CONNECT_TIMEOUT: whole seconds, default 30. A value that is not a positive number is
// ignored.
std::chrono::seconds connectTimeout();

// ORVEL_STALL_TIMEOUT: whole seconds, default 60. A value that is not a positive number is
// ignored.
std::chrono::seconds stallTimeout();

// ORVEL_ENROL_TIMEOUT: whole seconds, default 120: how long init waits for the enrolment answer
// once its request has gone out. A value that is not a positive number is ignored.
std::chrono::seconds enrolTimeout();

// The message of a transfer that the stall limit ended; it names the setting.
std::string stallMessage(std::chrono::seconds window);

// Counts the bytes of one transfer against the stall window. Not thread-safe.
class StallWindow {
 public:
  using Clock = std::chrono::steady_clock;

  StallWindow(std::chrono::nanoseconds window, Clock::time_point start)
      : window_(window), start_(start) {}

  // Starts a new window at now, with nothing counted (a new connection, or local work during
  // which the peer is not asked for anything).
  void restart(Clock::time_point now) {
    start_ = now;
    counted_ = 0;
  }

  // Adds bytes that moved; once 1 KiB has moved, the window ends and a new one starts at now.
  void moved(uint64_t bytes, Clock::time_point now) {
    counted_ += bytes;
    if (counted_ >= kStallBytes) restart(now);
  }

  // The window has passed without 1 KiB moving.
  bool expired(Clock::time_point now) const { return now - start_ >= window_; }

  std::chrono::nanoseconds window() const { return window_; }

 private:
  std::chrono::nanoseconds window_;
  Clock::time_point start_;
  uint64_t counted_ = 0;
};

}  // namespace orvel::base
