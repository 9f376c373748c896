#pragma once
// The HTTP client of the tool: one request at a time over libcurl, in the four client kinds the
// service requests need. libcurl stays behind this header.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvel::net {

struct Header {
  std::string name;
  std::string value;
};

// Time limits for one request that replace those of its client kind; 0 keeps the kind's own.
struct Limits {
  long connectMs = 0;  // until the connection (TLS included) stands
  long totalMs = 0;    // for the whole request, redirect hops included
  // Set: once the request has gone out, its answer's headers may take this long, and neither the
  // overall limit nor the stall limit cuts that wait short (a service that works a while before
  // it answers, and whose answer must not be lost). answerLate is then the transport's reason
  // when they do not come.
  long answerMs = 0;
  std::string answerLate;
};

// The most bytes of an answer body that a request holds in memory, unless it sets its own.
inline constexpr uint64_t kBodyLimit = uint64_t{64} << 20;

struct Request {
  std::string method;  // "GET", "POST", "PATCH"
  std::string url;
  // Each name is sent once (a later entry replaces an earlier one of the same name, letters case
  // aside). Without a User-Agent entry no User-Agent header goes out.
  std::vector<Header> headers;
  // Sent when non-empty, and always for POST and PATCH (an empty body then goes out with
  // Content-Length 0).
  std::string body;
  Limits limits;
  // An answer body held in memory (every body but the streamed one of a 200 answer) that grows
  // past this stops the transfer, and the request fails with a message that names the limit. The
  // same bound applies to the answer's headers.
  uint64_t bodyLimit = kBodyLimit;
};

struct Response {
  int status = 0;
  // Code and reason phrase as on the status line ("404 Not Found"); the standard phrase when the
  // line carries none (HTTP/2 always).
  std::string statusText;
  std::vector<Header> headers;  // of the final response, names as received
  std::string body;
  // Set when the headers arrived but the body could not be read whole (connection cut, time
  // limit, stall, or the streaming receiver refused a chunk).
  std::optional<Error> bodyError;

  // The first value of a header, letter case of the name ignored; "" when absent.
  std::string header(std::string_view name) const;
};

// Every client connects within ORVEL_CONNECT_TIMEOUT (default 30 s) and fails with a message
// naming ORVEL_STALL_TIMEOUT when less than 1 KiB moves within that window (default 60 s), from
// the connection until the body has been read.
enum class ClientKind {
  Direct,   // 15 s overall limit, certificates verified, proxies from the environment
  SkipTls,  // certificate verification off, no overall limit
  Agent,    // 10 s overall limit, certificates verified
  Map,      // no overall limit, certificates verified
};

// Fails when no response headers arrived (connection, TLS, DNS, time limit before the headers),
// or when the answer outgrew request.bodyLimit, with a message such as
// `Post "https://host/r/system/": <transport's reason>`; credentials in the URL never appear in it.
// An exception thrown while the answer arrives (out of memory, or from onChunk) is thrown again
// once libcurl has returned, never through it.
//
// Redirects are followed only within the same scheme, host and port (at most 10 hops); any other
// redirect, and a 3xx without Location, is returned as it is.
Result<Response> send(const Request& request, ClientKind kind);

// Told how far a transfer has got: bytes so far, and the whole length when known (0 when not).
// Called many times a second; the receiver decides what to show.
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// Like send, but the body of a 200 answer goes to onChunk as it arrives instead of into
// Response::body; other statuses fill Response::body as usual. An error from onChunk aborts the
// transfer and comes back unchanged as Response::bodyError. progress follows the body of a 200
// answer against its Content-Length.
Result<Response> sendStreaming(const Request& request, ClientKind kind,
                               const std::function<Status(std::string_view)>& onChunk,
                               const ProgressFn& progress = {});

// POSTs a multipart/form-data body with one file part: form field fieldName, file name fileName,
// Content-Type application/octet-stream, content read from the open fd (size bytes, from offset
// 0) while it is sent. request.method and request.body are ignored; request.headers are sent,
// except a Content-Type of their own: the multipart type with its boundary is set here. progress
// follows the file's content against its size.
Result<Response> uploadFile(const Request& request, ClientKind kind, const std::string& fieldName,
                            const std::string& fileName, int fd, uint64_t size,
                            const ProgressFn& progress = {});

// The standard reason phrase of a status code ("" for codes without one).
std::string_view reasonPhrase(int status);

}  // namespace orvel::net
