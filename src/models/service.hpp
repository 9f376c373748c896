#pragma once
// The one client of the service that a run uses: its base address, resolved once (the override,
// else the enrolled record's site for the commands that speak as the machine, else -site), the
// record those commands speak with, and the one place where a request to it is made up.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "models/params.hpp"
#include "models/system.hpp"
#include "net/http.hpp"

namespace orvel::models {

// How a request proves who sends it: one header, or none.
struct Credential {
  std::string_view header;
  std::string_view value;

  static Credential none() { return {}; }
  // The one-time PIN of an enrolment.
  static Credential pin(std::string_view pin) { return {"X-Orvel-Pin", pin}; }
  // The enrolled machine's setup token.
  static Credential setupToken(std::string_view token) { return {"X-Orvel-Setup-Token", token}; }
};

// The one place where a request to the service is made up: path below the base address host (an
// absolute "http..." path stands as it is), the credential first, then headers in that order.
net::Request ServiceRequest(const std::string& host, std::string method, std::string_view path,
                            Credential credential, std::initializer_list<net::Header> headers = {});

class Service {
 public:
  using Record = Result<std::shared_ptr<SystemConfiguration>>;

  // record: the machine's loaded record (or why it did not load) for commands that speak as the
  // machine; absent for the others, which speak to the site that -site names.
  Service(const RunParams& params, std::optional<Record> record);

  const std::string& host() const { return host_; }
  // The loaded record or the reason there is none. Only for commands that were given one.
  const Record& record() const { return *record_; }

  net::Request request(std::string method, std::string_view path, Credential credential,
                       std::initializer_list<net::Header> headers = {}) const {
    return ServiceRequest(host_, std::move(method), path, credential, headers);
  }

  // The client of a direct request: with -skip_tls, skipMessage is printed as one line and
  // certificates go unchecked; otherwise the time-limited client that verifies them.
  net::ClientKind directClient(std::string_view skipMessage) const;

 private:
  std::string host_;
  bool skipTls_ = false;
  std::optional<Record> record_;
};

}  // namespace orvel::models
