// The way to the service: its address, its answer, its certificate and clock, the sealed round
// trip of verify, the fleet configuration, and the proxies on the way.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "base/text.hpp"
#include "doctor/check.hpp"
#include "initializer/command.hpp"
#include "models/service.hpp"
#include "net/proxy.hpp"
#include "setup/requests.hpp"

namespace orvel::doctor {
namespace {

// An upper bound for name resolution alone, so a silent name server cannot use up the time of the
// network checks that follow.
constexpr std::chrono::milliseconds kResolveLimit{5000};
constexpr const char* kNoTimeLeft = "no time left within the command's 15 s bound";
constexpr int kCertificateWarningDays = 14;
// Both clock limits are exceeded only by a larger value: 60 s is still ok, 61 s warns, 3600 s
// still warns and 3601 s fails.
constexpr long kClockWarningSeconds = 60;
constexpr long kClockFailureSeconds = 3600;
constexpr const char* kEnrolAgainOrAsk =
    "enrol this machine again (orvel init -pin <PIN from Orvel FMS>), or contact Orvel FMS support";

std::string shownService(const ServiceAddress& address) {
  return shownAddress(address.url) + " (from " + address.source + ")";
}

// Compares the source with fixed texts, so these must stay equal to the ones serviceAddress sets.
// A source that matches neither gets the hint about -site.
std::string addressHint(const ServiceAddress& address) {
  if (address.source == "ORVEL_HOST_OVERRIDE") return "check the value of ORVEL_HOST_OVERRIDE";
  if (address.source == "the stored site") {
    return "the stored site is the address this machine was enrolled at; if it is wrong, " +
           std::string(kEnrolAgainOrAsk);
  }
  return "check the -site option";
}

// Rounded to the nearest unit: the two clocks are read a fraction of a second apart and
// each in whole seconds.
std::string duration(long seconds) {
  // Adding half a unit before the integer division does the rounding: 150 s becomes (150 + 30) /
  // 60 = 3 min, and 7200 s becomes (7200 + 1800) / 3600 = 2 h. Each unit starts at two, so no
  // singular form is needed. The argument must not be negative; checkClock passes the absolute
  // offset.
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 2 * 3600) return std::to_string((seconds + 30) / 60) + " min";
  if (seconds < 2 * 86400) return std::to_string((seconds + 1800) / 3600) + " h";
  return std::to_string((seconds + 43200) / 86400) + " days";
}

// The date is in UTC, so it does not shift with the machine's time zone.
std::string calendarDate(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

std::string expiry(std::time_t notAfter) {
  const double left = std::difftime(notAfter, std::time(nullptr));
  if (left < 0) return "expired on " + calendarDate(notAfter);
  // Whole days are counted downwards, so 36 hours left read as "1 day" and 5 hours as "0 days".
  // The date in brackets settles what the count leaves open.
  const long days = static_cast<long>(std::floor(left / 86400));
  return "expires in " + std::to_string(days) + (days == 1 ? " day" : " days") + " (" +
         calendarDate(notAfter) + ")";
}

// Chooses the hint by the wording of the error, so a changed message silently falls back to the
// general hint. It must be given the bare message, without the status text that checkEnrolment
// adds to its detail.
std::string verificationHint(const std::string& message) {
  if (message == "invalid tokens") {
    return "the service does not accept this machine's setup token; " +
           std::string(kEnrolAgainOrAsk);
  }
  if (message.starts_with("error decrypting response")) {
    return "the answer is not sealed for this machine's key pair; " + std::string(kEnrolAgainOrAsk);
  }
  return kEnrolAgainOrAsk;
}

std::string proxyValue(const net::ProxySetting& variable) {
  // A no_proxy list holds host names and no credentials, so it is shown whole. The other variables
  // can carry a user name and password inside the address.
  if (variable.name == "no_proxy" || variable.name == "NO_PROXY") return variable.value;
  const auto shown = net::printableAddress(variable.value, net::AddressForm::UrlOrHttp);
  // A value that cannot be parsed is not echoed, because there is no telling which part of it
  // might be a password.
  if (!shown) return "(not shown: it cannot be read as an address)";
  if (*shown != variable.value) return *shown + " (credentials not shown)";
  return *shown;
}

}  // namespace

// Determines the service address for the checks that follow and tests whether its host resolves.
// An address that cannot be split into scheme and host fails before context.service is set.
Finding checkServiceDns(Context& context) {
  ServiceAddress address = serviceAddress(context);
  const std::string shown = shownService(address);
  if (!address.parts) {
    return Finding::failed(shown + " is not an address with a scheme and a host",
                           addressHint(address));
  }
  // Set before resolution is tried, so it is there for later checks on the early return for an IP
  // address and on the warning about a proxy alike.
  context.service = address;
  const std::string& host = address.parts->host;
  if (address.parts->ipLiteral) return Finding::ok(shown + ": an IP address, nothing to resolve");
  auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(context.deadline - Clock::now());
  // The wait is the shorter of five seconds and the time left: with 3 s to the deadline it is 3 s.
  // Once the deadline has passed the value is zero or negative, and the check is skipped rather
  // than called with no time.
  if (limit > kResolveLimit) limit = kResolveLimit;
  if (limit.count() <= 0) return Finding::skipped(kNoTimeLeft);
  auto resolved = net::resolveHost(host, limit);
  if (!resolved) {
    // With a proxy the client hands over the name unresolved, so a name this machine cannot
    // resolve need not stop requests. That makes it a warning, which lets dependent checks go on,
    // where a failure would hold them back.
    const net::ProxyRoute route =
        net::proxyRoute(address.parts->scheme, host, net::processEnvironment);
    if (route.proxy) {
      return Finding::warning(shown + ": " + host + " does not resolve here (" +
                                  resolved.error().message() +
                                  "), but requests go through the proxy in " + route.proxy->name,
                              "that proxy resolves the name; if the checks below fail, check it");
    }
    return Finding::failed(
        shown + ": " + host + " does not resolve: " + resolved.error().message(),
        "check the network connection and the name servers in /etc/resolv.conf; " +
            addressHint(address));
  }
  std::string addresses;
  // At most three addresses are listed, to keep the line short; a host with five shows three and
  // then "...".
  for (std::size_t i = 0; i < resolved->size() && i < 3; ++i) {
    addresses += (i > 0 ? ", " : "") + (*resolved)[i];
  }
  if (resolved->size() > 3) addresses += ", ...";
  return Finding::ok(shown + ": " + host + " resolves to " + addresses);
}

// Needs context.service from checkServiceDns. Besides its own finding it records the pair of times
// that checkClock compares.
Finding checkService(Context& context) {
  auto limits = context.requestLimits();
  // The limits come from what is left of the shared deadline; having none means there is no time
  // to send anything.
  if (!limits) return Finding::skipped(kNoTimeLeft);
  const ServiceAddress& address = *context.service;
  // Only the answer's existence and its Date header matter here, and nothing secret is sent, so
  // a certificate that does not verify (a clock far off makes every one look so) does not hide
  // them; service-tls judges the certificate.
  net::Request request =
      models::ServiceRequest(address.url, "GET", "/", models::Credential::none());
  request.limits = *limits;
  // Two clocks are read on purpose: the system clock gives the wall time to set against the Date
  // header, and Clock measures how long the answer took.
  const auto before = std::chrono::system_clock::now();
  const auto started = Clock::now();
  auto response = net::send(request, net::ClientKind::SkipTls);
  const auto after = std::chrono::system_clock::now();
  if (!response) {
    return Finding::failed(
        "no answer from " + shownService(address) + ": " + response.error().message(),
        "check that the service runs at that address and that no firewall or "
        "proxy (see proxy) stands in the way; " +
            addressHint(address));
  }
  context.serviceDate = net::parseDate(response->header("Date"));
  // The service wrote its Date at some moment between sending and receiving, so the midpoint is
  // the best estimate of the local time then. With readings of 100 s and 104 s it is 102 s, and
  // the error is at most half the round trip.
  context.localDate = std::chrono::system_clock::to_time_t(before + (after - before) / 2);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  // Any status will do: it is the answer that counts, not what the service keeps at "/".
  const std::string about = shownAddress(address.url) + " answers in " + std::to_string(ms) +
                            " ms (GET / gave " + response->statusText + ")";
  // A 404 or a redirect still proves that the service answers; only the 5xx range speaks of a
  // fault on the other side.
  if (response->status >= 500) {
    return Finding::warning(about,
                            "the service, or a proxy on the way, reports a fault; try "
                            "again later or contact Orvel FMS support");
  }
  return Finding::ok(about);
}

// Judges the certificate by a TLS probe of its own, apart from the request in checkService, which
// passes over certificate errors. It needs context.service with its parts filled.
Finding checkServiceTls(Context& context) {
  const ServiceAddress& address = *context.service;
  // Plain HTTP is no fault, but there is nothing to judge, so the outcome is skipped rather than
  // ok.
  if (address.parts->scheme != "https") {
    return Finding::skipped(address.source + " is plain " + address.parts->scheme + " (" +
                            shownAddress(address.url) + "): no TLS to check");
  }
  auto limits = context.requestLimits();
  if (!limits) return Finding::skipped(kNoTimeLeft);
  // An error here means that no session came about at all. A certificate that does not verify
  // still yields a report, with verified false and the reason in problem.
  auto report = net::probeTls(address.url, *limits);
  if (!report) {
    return Finding::failed(
        "no TLS session with " + address.parts->host + ": " + report.error().message(),
        "check that the service runs at that address and that nothing on the "
        "way (see proxy) takes the connection");
  }
  const std::string validity = report->notAfter ? expiry(*report->notAfter) : "expiry unknown";
  if (!report->verified) {
    const std::string detail =
        "the certificate does not verify: " + report->problem + "; it " + validity;
    // With -skip_tls the commands work in spite of the certificate, so it is only a warning and
    // the checks that depend on this one still run.
    if (context.skipTls()) {
      return Finding::warning(detail,
                              "the commands reach the service only with -skip_tls; fix the "
                              "certificate trust to run without it");
    }
    return Finding::failed(detail,
                           "if the clock is wrong (see clock), set it first; otherwise a proxy "
                           "that intercepts TLS is the likely cause: install its CA certificate "
                           "in the system's store, or run the commands with -skip_tls");
  }
  // The certificate has already passed verification, so an unreadable date alone does not lower
  // the outcome.
  if (!report->notAfter) return Finding::ok("verified; its expiry date could not be read");
  const double left = std::difftime(*report->notAfter, std::time(nullptr));
  // Compared in seconds, not in the whole days that expiry prints: 13 days and 23 hours warn,
  // exactly 14 days do not.
  if (left < kCertificateWarningDays * 86400.0) {
    return Finding::warning("verified, but it " + validity,
                            "tell Orvel FMS support: once it has expired every command fails");
  }
  return Finding::ok("verified, " + validity);
}

// Sends nothing itself: it works on the two times checkService stored, so it has to run after that
// check.
Finding checkClock(Context& context) {
  if (!context.serviceDate) {
    return Finding::warning("the service's answer carries no Date header to compare with",
                            "compare the clock with a trusted one by hand (date -u); TLS "
                            "certificates and tokens fail while it is wrong");
  }
  // Positive when this machine is ahead: local 1000 and service 910 give 90, reported as "90 s
  // ahead of" and, being over 60, as a warning.
  const long offset = static_cast<long>(std::difftime(context.localDate, *context.serviceDate));
  const long size = std::labs(offset);
  if (size == 0) return Finding::ok("agrees with the service's to the second");
  const std::string detail = "this machine's clock is " + duration(size) +
                             (offset > 0 ? " ahead of" : " behind") + " the service's";
  // The larger limit is tested first; the other way round, an offset of hours would end as a mere
  // warning.
  if (size > kClockFailureSeconds) {
    return Finding::failed(detail,
                           "set the clock (timedatectl set-ntp true, or date -s): TLS "
                           "certificates and tokens fail while it is wrong");
  }
  if (size > kClockWarningSeconds) {
    return Finding::warning(detail,
                            "turn on time synchronisation (timedatectl set-ntp true) before the "
                            "difference grows: TLS certificates and tokens fail when it is large");
  }
  return Finding::ok(detail);
}

// Makes the verification request with the stored keys, sends it and opens the answer with the same
// keys. It needs context.keyed from checkKeys and context.service from checkServiceDns, and
// dereferences both untested.
Finding checkEnrolment(Context& context) {
  auto limits = context.requestLimits();
  if (!limits) return Finding::skipped(kNoTimeLeft);
  auto request = initializer::verificationRequest(*context.keyed, context.service->url);
  if (!request) return Finding::failed(request.error().message(), kEnrolAgainOrAsk);
  request->limits = *limits;
  // Unlike checkService, this request skips certificate verification only when the run was started
  // with that option, so a certificate problem shows up here too.
  auto response =
      net::send(*request, context.skipTls() ? net::ClientKind::SkipTls : net::ClientKind::Direct);
  if (!response) {
    return Finding::failed(response.error().message(),
                           "see service and service-tls above; the -skip_tls option accepts a "
                           "certificate that does not verify");
  }
  auto status = initializer::verificationAnswer(*context.keyed, *response);
  if (!status) {
    std::string detail = status.error().message();
    // The answer's content decides, not its status. The status is added only when the content was
    // refused, and only outside 200 to 299, where it helps to explain the refusal.
    if (response->status < 200 || response->status > 299) {
      detail += " (the service answered " + response->statusText + ")";
    }
    return Finding::failed(detail, verificationHint(status.error().message()));
  }
  return Finding::ok("the service reports " + base::quote(*status));
}

// Fetches the fleet configuration with the stored token and keeps it in context.fleet. Like
// checkEnrolment it needs the keys and the service address to be in the context already.
Finding checkFleet(Context& context) {
  auto limits = context.requestLimits();
  if (!limits) return Finding::skipped(kNoTimeLeft);
  net::Request request = setup::configurationRequest(context.keyed->Token, context.service->url);
  request.limits = *limits;
  auto response =
      net::send(request, context.skipTls() ? net::ClientKind::SkipTls : net::ClientKind::Direct);
  if (!response) {
    return Finding::failed(response.error().message(),
                           "see service and service-tls above; setup needs this configuration");
  }
  auto conf = setup::configurationAnswer(*response, *context.keyed);
  if (!conf) {
    std::string detail = conf.error().message();
    // A 200 tells the operator nothing about why the configuration was refused, so only another
    // status is added.
    if (response->status != 200) detail += " (the service answered " + response->statusText + ")";
    return Finding::failed(detail, "setup cannot run without it; " + std::string(kEnrolAgainOrAsk));
  }
  // Counted before conf is moved from on the next line. A configuration without a vehicle list
  // counts as zero vehicles.
  const std::size_t vehicles = conf->Vehicles ? conf->Vehicles->size() : 0;
  context.fleet = std::move(*conf);
  return Finding::ok("integration type " + base::quote(context.fleet->IntegrationType) + ", " +
                     std::to_string(vehicles) + (vehicles == 1 ? " vehicle" : " vehicles"));
}

// Takes the address from serviceAddress rather than from context.service, so it does not depend on
// checkServiceDns having stored one. If the address cannot be parsed, it goes on with https and an
// empty host and can still list the variables.
Finding checkProxy(Context& context) {
  const ServiceAddress address = serviceAddress(context);
  const std::string scheme = address.parts ? address.parts->scheme : "https";
  const std::string host = address.parts ? address.parts->host : "";
  const net::ProxyRoute route = net::proxyRoute(scheme, host, net::processEnvironment);
  if (route.set.empty()) return Finding::ok("none set: requests go straight to the service");
  std::string detail;
  // Lists every variable that is set, including those that do not apply, because a forgotten one
  // is often what the operator is looking for. proxyValue keeps credentials out of the line.
  for (const net::ProxySetting& v : route.set) {
    detail += (detail.empty() ? "" : ", ") + v.name + "=" + proxyValue(v);
  }
  if (route.proxy) {
    // A proxy setting the client cannot use breaks every request sent through it, so this is a
    // failure even though no connection is tried here.
    if (Status usable = net::checkProxy(*route.proxy, net::ProxyClient::Http); !usable) {
      return Finding::failed(
          detail + "; requests to " + host + " fail: " + usable.error().message(),
          "correct " + route.proxy->name + ", or unset it");
    }
    detail += "; requests to " + host + " go through " + route.proxy->name;
  } else if (route.exclusion) {
    detail += "; " + route.exclusion->name + " sends requests to " + host + " straight to it";
  } else {
    // Variables are set but none concerns this address, as when only http_proxy is set and the
    // service is reached by https.
    detail += "; none applies to " + scheme + " requests to " + host;
  }
  return Finding::ok(detail);
}

}  // namespace orvel::doctor
