/*
 * Sends one request per call and keeps the outcome in the agent's own fields. WithTokens or
 * NoAuthentication sets the credentials for the calls that follow; Get, GetStreaming and Do all
 * end in exchange, which replaces responseBody and response only on success, so after a failure
 * they still hold the previous answer.
 */
#include "utils/requester.hpp"

#include "base/console.hpp"
#include "base/text.hpp"
#include "models/constants.hpp"

namespace orvel::utils {

// The service is held by reference and must outlive the agent, while host is a copy.
ApiAgent::ApiAgent(const models::Service& client,
                   std::shared_ptr<models::SystemConfiguration> record)
    : service(client), host(client.host()), config(std::move(record)) {}

std::unique_ptr<ApiAgent> GetApiAgent(const models::Service& service) {
  if (!service.record()) return nullptr;
  return std::make_unique<ApiAgent>(service, *service.record());
}

void ApiAgent::NoAuthentication() {
  pin = nullptr;
  token = nullptr;
  useGlobal = false;
}

// Points into the shared record instead of copying, so call this again after replacing config.
void ApiAgent::WithTokens() {
  pin = nullptr;
  useGlobal = true;
  token = config ? &config->Token : nullptr;
}

// Nothing is inserted between host and path, so the path brings its own slash.
std::string ApiAgent::getFullUrl(const std::string& path) const {
  if (path.size() >= 4 && path.compare(0, 4, "http") == 0) return path;
  return host + path;
}

Status ApiAgent::Get(const std::string& path) { return Do("GET", path); }

Status ApiAgent::GetStreaming(const std::string& path,
                              const std::function<Status(std::string_view)>& onChunk) {
  return exchange("GET", path, &onChunk);
}

Status ApiAgent::Do(const std::string& method, const std::string& path) {
  return exchange(method, path, nullptr);
}

Status ApiAgent::exchange(const std::string& method, const std::string& path,
                          const std::function<Status(std::string_view)>* onChunk) {
  net::Request request = service.request(
      method, getFullUrl(path),
      useGlobal ? models::Credential::setupToken(token != nullptr ? *token : "")
                : models::Credential::none(),
      {{"Content-Type", contentType}, {"User-Agent", std::string(models::kPlaceholderUserAgent)}});
  request.body = requestBody;
  request.bodyLimit = bodyLimit;
  auto answer = onChunk != nullptr ? net::sendStreaming(request, net::ClientKind::Agent, *onChunk)
                                   : net::send(request, net::ClientKind::Agent);
  if (!answer) return Error("error executing request - " + answer.error().message());
  if (answer->status == 200 || answer->status == 201) {
    if (answer->bodyError) {
      return Error("error reading response body - " + answer->bodyError->message());
    }
    // The body is copied before the move below empties the answer.
    responseBody = answer->body;
    response = std::move(*answer);
    return ok();
  }
  // The body is the server's text, so it is escaped before reaching the terminal.
  base::printLine(base::escapeForTerminal(answer->body));
  return Error("server responded with a bad response code - " + answer->statusText);
}

}  // namespace orvel::utils
