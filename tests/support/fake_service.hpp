#pragma once
// A scripted stand-in for the fleet service: an HTTP(S) server on 127.0.0.1 at a free port, in
// its own threads, that answers per method and path and records every request it receives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvel::testing {

// One part of a multipart/form-data body, as a server parses it.
struct FakePart {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;  // the first bodyLimit bytes
};

struct FakeRequest {
  std::string method;
  std::string path;                                 // with the query, as received
  std::multimap<std::string, std::string> headers;  // names as received
  // The first bodyLimit bytes (see FakeService::setBodyLimit). A multipart/form-data body is
  // parsed into parts instead and body stays empty.
  std::string body;
  std::vector<FakePart> parts;
  uint64_t bodySize = 0;  // the whole body's length (for multipart: the parts' content)

  // Letter case of the name is ignored.
  bool hasHeader(const std::string& name) const;
  size_t headerCount(const std::string& name) const;
  std::string header(const std::string& name) const;  // the first value; "" when absent
};

struct Scripted {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delayMs = 0;       // wait this long before answering at all
  bool cutBody = false;  // announce the full Content-Length, send part of the body, then close
  int stallMs = 0;       // send the headers and part of the body, wait this long, send the rest
  // Send the headers, then body over and over without a length (chunked) until the client goes
  // away: an answer that never ends (for the client's sake; it does end after 256 MiB).
  bool endless = false;
  // Send the body at this many bytes a second (0: as fast as it goes); with cutBody, close once
  // half of it has gone.
  int bytesPerSecond = 0;
};

class FakeService {
 public:
  explicit FakeService(bool https = false);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  int port() const;

  // A later answer for the same method and path replaces an earlier one. A path without "?"
  // matches that path with any query; a path with one matches only exactly.
  void on(const std::string& method, const std::string& path, Scripted answer);
  void on(const std::string& method, const std::string& path,
          std::function<Scripted(const FakeRequest&)> handler);

  // Keeps only the first limit bytes of each body in requests() (bodySize stays exact), so that
  // large uploads do not pile up in the test's memory.
  void setBodyLimit(size_t limit);

  // Every answer carries a Date header, as a real server's does, unless its script sets one;
  // the offset sets the service's clock apart from this machine's.
  void setClockOffset(std::chrono::seconds offset);
  // Reads request bodies at this many bytes a second (0: as fast as they come).
  void setReadRate(size_t bytesPerSecond);

  // Everything received so far, in order of arrival. Unmatched requests are answered 404 with
  // the body "not found".
  std::vector<FakeRequest> requests() const;

  // The self-signed certificate that the HTTPS variant presents (PEM file).
  static std::string certificatePath();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::testing
