#pragma once
// Looking at a service from the outside without sending it anything that matters: where its
// address points, whether its TLS certificate holds, and the clock its answers carry. The checks
// of the doctor command are made of these; libcurl stays behind this header as behind http.hpp.

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/address.hpp"
#include "net/http.hpp"

namespace orvel::net {

// Sets the HTTP client up once, before threads of the caller send requests side by side.
Status prepareClient();

// The host's addresses as text, asking the system's resolver; fails with the resolver's reason,
// or when no answer came within the limit (the lookup is then left to finish on its own).
Result<std::vector<std::string>> resolveHost(const std::string& host,
                                             std::chrono::milliseconds limit);

struct TlsReport {
  bool verified = false;                // the chain is trusted and names the host
  std::string problem;                  // why it is not, when it is not
  std::optional<std::time_t> notAfter;  // the end of the server certificate's validity
};

// Opens a TLS connection to the address (through the proxy the environment names, as requests
// do) and closes it again without a request. A certificate that does not verify is reported in
// the result; the error is for no TLS session at all (connection, handshake, time limit).
Result<TlsReport> probeTls(const std::string& url, const Limits& limits);

// A date as HTTP headers and certificates write it ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Mar 10 12:00:00 2026 GMT"), or nothing when it does not read as one.
std::optional<std::time_t> parseDate(std::string_view text);

}  // namespace orvel::net
