#include "base/transfer_limits.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace orvel::base {
namespace {

constexpr long kDefaultConnectSeconds = 30;
constexpr long kDefaultStallSeconds = 60;
// A busy service enrols one robot after another; the answer holds the only copy of the key pair
// it issued, so init waits far longer for it than for any other answer.
constexpr long kDefaultEnrolSeconds = 120;

}  // namespace

std::chrono::seconds secondsFromEnv(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::chrono::seconds(fallback);
  std::string_view view(text);
  long value = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size() || value <= 0) {
    return std::chrono::seconds(fallback);
  }
  return std::chrono::seconds(value);
}

std::string secondsText(std::chrono::seconds seconds) {
  const long long n = seconds.count();
  return std::to_string(n) + (n == 1 ? " second" : " seconds");
}

std::chrono::seconds connectTimeout() {
  return secondsFromEnv("ORVEL_CONNECT_TIMEOUT", kDefaultConnectSeconds);
}

std::chrono::seconds stallTimeout() {
  return secondsFromEnv("ORVEL_STALL_TIMEOUT", kDefaultStallSeconds);
}

std::chrono::seconds enrolTimeout() {
  return secondsFromEnv("ORVEL_ENROL_TIMEOUT", kDefaultEnrolSeconds);
}

std::string stallMessage(std::chrono::seconds window) {
  return "transfer stalled: less than 1 KiB moved in " + secondsText(window) +
         " (ORVEL_STALL_TIMEOUT)";
}

}  // namespace orvel::base
