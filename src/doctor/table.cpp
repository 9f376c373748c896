/*
 * Holds the table of the doctor's checks, the time limits for a request under the context's
 * deadline, and the service address with a label for its source. The last two lists of a table row
 * name other rows by id, and every id used there belongs to a row further up; a new row keeps that
 * order if it goes below the rows it names.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "doctor/check.hpp"
#include "models/constants.hpp"

namespace orvel::doctor {

std::span<const Check> checks() {
  // Static storage keeps the rows alive after the return, since the span only points at them.
  static const Check kChecks[] = {
      {"record", "system record", checkRecord, {}, {}},
      {"keys", "key pair", checkKeys, {"record"}, {}},
      {"service-dns", "service address", checkServiceDns, {}, {"record"}},
      {"service", "service answers", checkService, {"service-dns"}, {}},
      {"service-tls", "TLS certificate", checkServiceTls, {"service-dns"}, {}},
      {"clock", "clock", checkClock, {"service"}, {}},
      {"enrolment", "enrolment (sealed verify)", checkEnrolment, {"keys", "service"}, {}},
      {"fleet", "fleet configuration", checkFleet, {"keys", "service"}, {}},
      {"proxy", "proxy settings", checkProxy, {}, {"record"}},
      {"ros", "ROS environment", checkRos, {}, {}},
      {"integration", "integration type", checkIntegration, {}, {"fleet", "ros"}},
      {"agent-repo", "agent repository", checkAgentRepo, {"ros"}, {"integration"}},
      {"agent-files", "agent files", checkAgentFiles, {}, {"integration"}},
      {"ssh", "SSH access", checkSsh, {}, {"integration"}},
      {"disk", "free space", checkDisk, {}, {"integration"}},
  };
  return kChecks;
}

std::optional<net::Limits> Context::requestLimits() const {
  using std::chrono::milliseconds;
  // Negative once the deadline has passed, which the test below also turns into no limits.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  // Below this, a request could not even finish a handshake; it is not worth starting.
  constexpr long kLeastUseful = 200;
  if (left < kLeastUseful) return std::nullopt;
  constexpr long kConnectMs = 5000;
  constexpr long kRequestMs = 10000;
  // With 7000 ms left this gives 5000 and 7000; with 1500 left, both are 1500.
  return net::Limits{std::min<long>(kConnectMs, left), std::min<long>(kRequestMs, left)};
}

ServiceAddress serviceAddress(const Context& context) {
  ServiceAddress address;
  const char* override = std::getenv("ORVEL_HOST_OVERRIDE");
  // A variable that is set but empty counts as not set. This chain picks only the label, so its
  // order has to match the one GetOrvelHost follows for the address.
  if (override != nullptr && *override != '\0') {
    address.source = "ORVEL_HOST_OVERRIDE";
  } else if (context.record) {
    address.source = "the stored site";
  } else {
    address.source = "the -site option";
  }
  // The same resolution as every command's, so that what is checked is what they would use.
  address.url =
      models::GetOrvelHost(context.record ? &context.record->Site : &context.params->Site);
  address.parts = net::splitAddress(address.url);
  return address;
}

std::string shownAddress(const std::string& url) { return net::shownAddress(url); }

}  // namespace orvel::doctor
