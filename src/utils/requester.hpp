#pragma once
// The API agent: one body-less request to a path below the service base address, with the setup
// token or without credentials. Only 200 and 201 count as success.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "models/service.hpp"
#include "models/system.hpp"
#include "net/http.hpp"

namespace orvel::utils {

class ApiAgent {
 public:
  // Requests go to the service's address, made up by the service's request builder.
  ApiAgent(const models::Service& service, std::shared_ptr<models::SystemConfiguration> config);

  void NoAuthentication();
  void WithTokens();
  Status Get(const std::string& path);
  // Like Get, but the body of a 200 answer goes to onChunk as it arrives and is not kept; the
  // body of any other answer is read whole as Get reads it.
  Status GetStreaming(const std::string& path,
                      const std::function<Status(std::string_view)>& onChunk);
  Status Do(const std::string& method, const std::string& path);
  std::string getFullUrl(const std::string& path) const;
  const models::Service& service;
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

 private:
  Status exchange(const std::string& method, const std::string& path,
                  const std::function<Status(std::string_view)>* onChunk);
};

// An agent that speaks as the enrolled machine, with the record the service was given; no agent
// when that record did not load.
std::unique_ptr<ApiAgent> GetApiAgent(const models::Service& service);

}  // namespace orvel::utils
