#include "base/console.hpp"
#include "base/text.hpp"
#include "base/transfer_limits.hpp"
#include "codec/json.hpp"
#include "initializer/command.hpp"
#include "models/constants.hpp"
#include "models/direct.hpp"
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
    models::RunParams& params) {
  base::print("Authenticating, it can take few seconds...\n");
  const std::string host = models::GetOrvelHost(params.Site);
  net::Request request{"POST", host + "/r/system/", {}, {}};
  request.headers.push_back({"X-Orvel-Pin", *params.Pin});
  request.headers.push_back({"User-Agent", std::string(models::kBrowserUserAgent)});
  request.limits = enrolmentLimits();
  const auto kind = models::chooseDirectClient(params, "skipping TLS");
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
  record->Site = host;
  return std::make_shared<models::SystemConfiguration>(std::move(*record));
}

Status RunVerification(models::RunParams& params) {
  auto system = models::LoadSystem();
  if (!system) return system.error();
  params.Site = &(*system)->Site;
  return postVerification(**system, params);
}

Status postVerification(const models::SystemConfiguration& system, models::RunParams& params) {
  auto request = verificationRequest(system, models::GetOrvelHost(params.Site));
  if (!request) return request.error();
  const auto kind = models::chooseDirectClient(params, "Skipping TLS");
  auto response = net::send(*request, kind);
  if (!response) return response.error();
  auto status = verificationAnswer(system, *response);
  if (!status) return status.error();
  params.Results->Verify.Status = *status;
  base::printLine(base::escapeForTerminal(*status));
  return ok();
}

Result<net::Request> verificationRequest(const models::SystemConfiguration& system,
                                         const std::string& host) {
  auto payload = system.PrepareForVerification();
  if (!payload) return payload.error();
  net::Request request{"POST", host + "/r/verify/", {}, std::move(*payload)};
  request.headers.push_back({"X-Orvel-Setup-Token", system.Token});
  request.headers.push_back({"Content-Type", "text/plain"});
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
