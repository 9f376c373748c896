#include "utils/requester.hpp"

#include "base/console.hpp"
#include "base/text.hpp"
#include "models/constants.hpp"

namespace orvel::utils {

ApiAgent::ApiAgent(std::string hostAddress, std::shared_ptr<models::SystemConfiguration> record)
    : host(std::move(hostAddress)), config(std::move(record)) {}

std::unique_ptr<ApiAgent> GetApiAgent(const std::string* site,
                                      std::shared_ptr<models::SystemConfiguration> config) {
  if (!config) {
    auto loaded = models::LoadSystem();
    if (!loaded) return nullptr;
    config = *loaded;
  }
  if (site == nullptr) site = &config->Site;
  return std::make_unique<ApiAgent>(models::GetOrvelHost(site), config);
}

void ApiAgent::NoAuthentication() {
  pin = nullptr;
  token = nullptr;
  useGlobal = false;
}

void ApiAgent::WithTokens() {
  pin = nullptr;
  useGlobal = true;
  token = config ? &config->Token : nullptr;
}

std::string ApiAgent::getFullUrl(const std::string& path) const {
  if (path.size() >= 4 && path.compare(0, 4, "http") == 0) return path;
  return host + path;
}

Status ApiAgent::Get(const std::string& path) { return Do("GET", path); }

Status ApiAgent::Do(const std::string& method, const std::string& path) {
  net::Request request{method, getFullUrl(path), {}, requestBody};
  request.bodyLimit = bodyLimit;
  if (useGlobal) request.headers.push_back({"X-Orvel-Setup-Token", token ? *token : ""});
  request.headers.push_back({"Content-Type", contentType});
  request.headers.push_back({"User-Agent", std::string(models::kPlaceholderUserAgent)});
  auto answer = net::send(request, net::ClientKind::Agent);
  if (!answer) return Error("error executing request - " + answer.error().message());
  if (answer->status == 200 || answer->status == 201) {
    if (answer->bodyError) {
      return Error("error reading response body - " + answer->bodyError->message());
    }
    responseBody = answer->body;
    response = std::move(*answer);
    return ok();
  }
  base::printLine(base::escapeForTerminal(answer->body));
  return Error("server responded with a bad response code - " + answer->statusText);
}

}  // namespace orvel::utils
