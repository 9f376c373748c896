#pragma once
// Enrolment by PIN (init) and its proof by a sealed round trip (verify).

#include <memory>

#include "base/changes.hpp"
#include "base/error.hpp"
#include "models/params.hpp"
#include "models/results.hpp"
#include "models/service.hpp"
#include "models/system.hpp"
#include "net/http.hpp"

namespace orvel::initializer {

// The service's refusals of an enrolment.
inline constexpr const char* kWrongPin = "Wrong PIN";
inline constexpr const char* kEnrolmentRefused = "Something went wrong, try again in 10 seconds";

Status Run(const models::RunParams& params, models::Service& service, base::ChangeList& changes,
           models::InitResult& result);
Status RunVerification(const models::RunParams& params, models::Service& service,
                       base::ChangeList& changes, models::VerifyResult& result);

// Enrols with the service's PIN; the record comes back with the service's address as its site.
Result<std::shared_ptr<models::SystemConfiguration>> getSystemConfiguration(
    const models::Service& service, const std::string& pin);
Status postVerification(const models::SystemConfiguration& system, const models::Service& service,
                        models::VerifyResult& result);

// The two halves of the sealed round trip, for callers that send it their own way: the request
// to host's verification endpoint (errors: sealing's, unchanged), and the status that an answer
// reports (errors: verify's for a refused or unreadable answer).
Result<net::Request> verificationRequest(const models::SystemConfiguration& system,
                                         const std::string& host);
Result<std::string> verificationAnswer(const models::SystemConfiguration& system,
                                       const net::Response& response);

}  // namespace orvel::initializer
