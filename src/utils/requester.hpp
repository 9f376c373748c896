#pragma once
// The API agent: one body-less request to a path below the service base address, with the setup
// token or without credentials. Only 200 and 201 count as success.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "models/system.hpp"
#include "net/http.hpp"

namespace orvel::utils {

class ApiAgent {
 public:
  ApiAgent(std::string host, std::shared_ptr<models::SystemConfiguration> config);

  void NoAuthentication();
  void WithTokens();
  Status Get(const std::string& path);
  Status Do(const std::string& method, const std::string& path);
  std::string getFullUrl(const std::string& path) const;
  Result<std::string> GetResponseBody() const { return responseBody; }

  int timeout = 10;
  std::string host;
  const std::string* pin = nullptr;
  // Constructed in setup-token mode without a token: a caller must pick a mode first.
  bool useGlobal = true;
  std::optional<net::Response> response;
  const std::string* token = nullptr;
  std::shared_ptr<models::SystemConfiguration> config;
  std::string contentType = "text/plain";
  std::string responseBody;
  std::string requestBody;
  bool encrypted = false;
  // The most bytes of answer body held in memory.
  uint64_t bodyLimit = net::kBodyLimit;
};

// Loads the system record when none is given; no agent when that fails. A site of nullptr means
// the record's own site.
std::unique_ptr<ApiAgent> GetApiAgent(const std::string* site,
                                      std::shared_ptr<models::SystemConfiguration> config);

}  // namespace orvel::utils
