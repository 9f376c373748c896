#pragma once
// The common form of direct requests: the client chosen by the skip_tls option.

#include <string_view>

#include "models/params.hpp"
#include "net/http.hpp"

namespace orvel::models {

// With skip_tls on, prints the request's skip message as one line and picks the TLS-skipping
// client; otherwise the time-limited client that verifies certificates.
net::ClientKind chooseDirectClient(const RunParams& params, std::string_view skipMessage);

}  // namespace orvel::models
