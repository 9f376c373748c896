#pragma once
// The doctor's checks: what each one found, what they share while they run, and the table that
// declares them once, in the order they are shown.

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "models/environment.hpp"
#include "models/fleets.hpp"
#include "models/params.hpp"
#include "models/system.hpp"
#include "net/http.hpp"
#include "net/probe.hpp"

namespace orvel::doctor {

enum class Outcome { Ok, Warning, Failed, Skipped };

struct Finding {
  Outcome outcome = Outcome::Ok;
  std::string detail;  // the result, or why the check was skipped
  std::string hint;    // what to do; empty when all is well

  static Finding ok(std::string detail) { return {Outcome::Ok, std::move(detail), {}}; }
  static Finding warning(std::string detail, std::string hint) {
    return {Outcome::Warning, std::move(detail), std::move(hint)};
  }
  static Finding failed(std::string detail, std::string hint) {
    return {Outcome::Failed, std::move(detail), std::move(hint)};
  }
  static Finding skipped(std::string reason) { return {Outcome::Skipped, std::move(reason), {}}; }
};

using Clock = std::chrono::steady_clock;

// The service base address every command would use, and where it came from.
struct ServiceAddress {
  std::string url;
  std::string source;  // "ORVEL_HOST_OVERRIDE", "the stored site", "the -site option"
  std::optional<net::Address> parts;
};

// Where the agent package lives and which repository it comes from.
struct Integration {
  std::string packageType;  // chooses the package folder and the configuration directory
  std::string repoType;     // chooses the repository (setup falls back to INTEGRATION_TYPE)
  std::string source;       // where the type was taken from
  std::string packagePath;  // "" when the workspace is unknown
};

// What the checks hand on to the checks that run after them. A check writes only its own part;
// the runner starts a check only once the checks it depends on have finished.
struct Context {
  const models::RunParams* params = nullptr;
  Clock::time_point deadline;  // the network checks end by then, whatever their own limits
  std::string home;            // "" when the user database has no answer

  std::shared_ptr<models::SystemConfiguration> record;  // record: as stored, keys not parsed
  std::shared_ptr<models::SystemConfiguration> keyed;   // keys: the record with its keys parsed
  std::optional<ServiceAddress> service;                // service-dns
  std::optional<std::time_t> serviceDate;               // service: the answer's Date header
  std::time_t localDate = 0;                            // service: our clock at that answer
  std::optional<models::Configuration> fleet;           // fleet
  std::optional<models::RosEnvironment> ros;            // ros
  std::optional<Integration> integration;               // integration

  // Limits for one request of a network check: 5 s to connect, 10 s in all, both cut to what is
  // left before the deadline; nothing when no time is left.
  std::optional<net::Limits> requestLimits() const;
  bool skipTls() const { return params->InsecureSkipVerify; }
  bool useHttp() const { return params->UseHTTP; }
};

using CheckFn = Finding (*)(Context&);

struct Check {
  std::string_view id;
  std::string_view description;
  CheckFn run;
  // Checks that must end ok or with a warning; otherwise this one is skipped and not run.
  std::vector<std::string_view> needs;
  // Checks whose findings this one reads when they have any; it runs after them whatever they
  // found.
  std::vector<std::string_view> after;
};

// Every check, in the order of the report.
std::span<const Check> checks();

// The address the commands would send their requests to: ORVEL_HOST_OVERRIDE, else the stored
// record's site, else the -site option.
ServiceAddress serviceAddress(const Context& context);

// An address fit to be shown: credentials in it are left out.
std::string shownAddress(const std::string& url);

// Permission bits as the operator would give them to chmod ("0600").
using base::modeText;

// The check functions, by the file they live in.
Finding checkRecord(Context& context);
Finding checkKeys(Context& context);
Finding checkServiceDns(Context& context);
Finding checkService(Context& context);
Finding checkServiceTls(Context& context);
Finding checkClock(Context& context);
Finding checkEnrolment(Context& context);
Finding checkFleet(Context& context);
Finding checkProxy(Context& context);
Finding checkRos(Context& context);
Finding checkIntegration(Context& context);
Finding checkAgentRepo(Context& context);
Finding checkAgentFiles(Context& context);
Finding checkSsh(Context& context);
Finding checkDisk(Context& context);

}  // namespace orvel::doctor
