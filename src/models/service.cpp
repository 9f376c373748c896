/*
 * Settles once which host a run talks to, then builds requests against it and picks the client
 * kind that sends them.
 */
#include "models/service.hpp"

#include "base/console.hpp"
#include "models/constants.hpp"

namespace orvel::models {

namespace {

// A record that was given but failed to load counts like none here: the site then comes from
// params.
std::string resolveHost(const RunParams& params, const std::optional<Service::Record>& record) {
  if (record && *record) return GetOrvelHost(&(**record)->Site);
  return GetOrvelHost(&params.Site);
}

}  // namespace

// The host is resolved before record is moved from; this holds because host_ is declared ahead of
// record_.
Service::Service(const RunParams& params, std::optional<Record> record)
    : host_(resolveHost(params, record)),
      skipTls_(params.InsecureSkipVerify),
      record_(std::move(record)) {}

net::Request ServiceRequest(const std::string& host, std::string method, std::string_view path,
                            Credential credential, std::initializer_list<net::Header> headers) {
  net::Request request;
  request.method = std::move(method);
  // No separator is added between host and path, so a relative path brings its own leading slash
  // if host has none.
  request.url = path.starts_with("http") ? std::string(path) : host + std::string(path);
  if (!credential.header.empty()) {
    request.headers.push_back({std::string(credential.header), std::string(credential.value)});
  }
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  return request;
}

net::ClientKind Service::directClient(std::string_view skipMessage) const {
  if (!skipTls_) return net::ClientKind::Direct;
  base::printLine(skipMessage);
  return net::ClientKind::SkipTls;
}

}  // namespace orvel::models
