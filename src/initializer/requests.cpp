#include "base/console.hpp"
#include "base/text.hpp"
#include "base/transfer_limits.hpp"
#include "codec/json.hpp"
#include "initializer/command.hpp"
#include "models/constants.hpp"
#include "models/service.hpp"
#include "models/verification.hpp"
#include "net/http.hpp"

namespace orvel::initializer {

namespace {

net::Limits enrolmentLimits() {
  // Once the PIN has gone out, the service may enrol the machine and use the PIN up whether or
  // not its answer arrives; the answer holds the only copy of the key pair it issued. So the
  // wait is long, and the message of a lost answer says why a retry may be refused.
  const std::chrono::seconds wait = base::enrolTimeout();
  net::Limits limits;
  limits.answerMs = static_cast<long>(wait.count()) * 1000;
  limits.answerLate = "no answer within " + base::secondsText(wait) +
                      " (ORVEL_ENROL_TIMEOUT); the service may have enrolled this machine and "
                      "used the PIN: if a new init says \"Wrong PIN\", ask Orvel FMS for a new PIN";
  return limits;
}

}  // namespace

Result<std::shared_ptr<models::SystemConfiguration>> getSystemConfiguration(
    const models::Service& service, const std::string& pin) {
  base::print("Authenticating, it can take few seconds...\n");
  net::Request request = service.request("POST", "/r/system/", models::Credential::pin(pin),
                                         {{"User-Agent", std::string(models::kBrowserUserAgent)}});
  request.limits = enrolmentLimits();
  const auto kind = service.directClient("skipping TLS");
  auto response = net::send(request, kind);
  if (!response) {
    return Error::wrap("Error retrieving configuration, try again in 10 seconds", response.error());
  }
  if (response->status == 401) return Error(kWrongPin);
  if (response->status != 201) return Error(kEnrolmentRefused);
  // A body cut short is decoded as far as it came; the decoder then reports what is wrong.
  std::optional<models::SystemConfiguration> record;
  if (auto st = codec::readJson(response->body, record); !st) {
    return Error::wrap("Error reading response", st.error());
  }
  if (!record) return Error("Error reading response - the enrolment answer is empty (null)");
  record->Site = service.host();
  return std::make_shared<models::SystemConfiguration>(std::move(*record));
}

Status RunVerification(const models::RunParams&, models::Service& service,
                       base::ChangeList& changes, models::VerifyResult& result) {
  const models::Service::Record& system = service.record();
  if (!system) return system.error();
  // The round trip is a post: a dry run proves only that the record loads.
  if (!changes.carryOut("verify", "", "would post a sealed verification to the service", false)) {
    return ok();
  }
  return postVerification(**system, service, result);
}

Status postVerification(const models::SystemConfiguration& system, const models::Service& service,
                        models::VerifyResult& result) {
  auto request = verificationRequest(system, service.host());
  if (!request) return request.error();
  const auto kind = service.directClient("Skipping TLS");
  auto response = net::send(*request, kind);
  if (!response) return response.error();
  auto status = verificationAnswer(system, *response);
  if (!status) return status.error();
  result.Status = *status;
  base::printLine(base::escapeForTerminal(*status));
  return ok();
}

Result<net::Request> verificationRequest(const models::SystemConfiguration& system,
                                         const std::string& host) {
  auto payload = system.PrepareForVerification();
  if (!payload) return payload.error();
  net::Request request = models::ServiceRequest(host, "POST", "/r/verify/",
                                                models::Credential::setupToken(system.Token),
                                                {{"Content-Type", "text/plain"}});
  request.body = std::move(*payload);
  return request;
}

Result<std::string> verificationAnswer(const models::SystemConfiguration& system,
                                       const net::Response& response) {
  if (response.status < 200 || response.status > 299) {
    if (response.status == 403) return Error("invalid tokens");
    return Error("invalid setup");
  }
  auto opened = system.DecryptString(response.body);
  if (!opened) return Error::wrap("error decrypting response", opened.error());
  models::VerificationResponseData answer;
  if (auto st = codec::readJson(*opened, answer); !st) {
    return Error::wrap("error parsing response", st.error());
  }
  return answer.Status;
}

}  // namespace orvel::initializer
