/*
 * Carries out one HTTP request as a chain of libcurl transfers, one for each redirect hop. The
 * three public calls hand their arguments to run, which checks the headers and the proxy setting
 * before anything is sent, then loops over performHop. Each hop gets a fresh handle, Exchange and
 * TransferWatch, while the start time is shared, so that a total limit spans the chain. The
 * callbacks only record why they stopped a transfer; performHop reads those records after
 * curl_easy_perform returns and chooses between an error, a response with bodyError and a whole
 * response.
 */
#include "net/http.hpp"

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <utility>

#include "base/text.hpp"
#include "base/transfer_limits.hpp"
#include "net/curl_handles.hpp"
#include "net/exchange.hpp"
#include "net/messages.hpp"
#include "net/proxy.hpp"
#include "net/redirects.hpp"
#include "net/request_headers.hpp"
#include "net/transfer_watch.hpp"
#include "net/upload.hpp"

namespace orvel::net {
namespace {

using namespace detail;

// Used only when the request sets neither totalMs nor answerMs.
constexpr long kDirectLimitMs = 15000;
constexpr long kAgentLimitMs = 10000;

// What one transfer needs. The pointers borrow from the caller's arguments, which outlive the loop
// in run; between hops run rewrites method and url, and may clear body and upload.
struct Hop {
  std::string method;
  std::string url;
  const std::vector<Header>* headers = nullptr;
  const std::string* body = nullptr;  // null: no body
  const Upload* upload = nullptr;     // set: the multipart file body instead
  const ProgressFn* progress = nullptr;
  bool dropContentType = false;  // the caller's Content-Type gave way to the multipart one
  Limits limits;
  uint64_t bodyLimit = kBodyLimit;
};

struct HopResult {
  Response response;
  std::string redirectUrl;
};

// Returns an error when the transfer failed before the headers were complete or a size limit was
// passed. A later failure still returns the response, with bodyError set.
Result<HopResult> performHop(const Hop& hop, ClientKind kind, Clock::time_point start,
                             const std::function<Status(std::string_view)>* onChunk) {
  Easy easy(curl_easy_init());
  if (!easy) return transportError(hop.method, hop.url, "cannot create a transfer handle");
  CURL* h = easy.get();

  char errorText[CURL_ERROR_SIZE] = {0};
  Exchange exchange;
  exchange.onChunk = onChunk;
  exchange.limit = hop.bodyLimit;
  FileSource source;
  Mime mime;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Any other scheme, such as file, makes the transfer fail.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are left to run, which compares origins before it sends the headers again.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this, a proxy's answer to CONNECT would reach onHeader and be parsed as a response of
  // its own.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  // A streamed body is read in large pieces: 512 KiB instead of 16 KiB took an 80 MiB answer in
  // about 160 reads instead of 5,300 (each with its poll).
  if (onChunk != nullptr) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
  if (hop.limits.connectMs > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, hop.limits.connectMs);
  } else {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(base::connectTimeout().count()));
  }
  TransferWatch watch;
  watch.exchange = &exchange;
  watch.source = hop.upload != nullptr ? &source : nullptr;
  watch.progress = hop.progress;
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &TransferWatch::onConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &watch);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TransferWatch::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  // libcurl calls the progress function only when this is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  long limitMs = kind == ClientKind::Direct  ? kDirectLimitMs
                 : kind == ClientKind::Agent ? kAgentLimitMs
                                             : 0;
  if (hop.limits.totalMs > 0) limitMs = hop.limits.totalMs;
  // This wins over both the kind's limit and totalMs: the total limit is switched off and the
  // watch times the answer instead.
  if (hop.limits.answerMs > 0) {
    limitMs = 0;
    watch.answerWait = std::chrono::milliseconds(hop.limits.answerMs);
  }
  if (limitMs > 0) {
    // One limit for the whole request, redirect hops included.
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // With a limit of 15000 ms and 4000 ms spent on earlier hops, this hop gets 11000. A used-up
    // limit becomes 1, because libcurl takes 0 as no limit.
    long left = limitMs - static_cast<long>(spent.count());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left > 0 ? left : 1L);
  }
  if (kind == ClientKind::SkipTls) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  if (hop.upload != nullptr) {
    source.fd = hop.upload->fd;
    source.size = hop.upload->size;
    mime.reset(curl_mime_init(h));
    curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
    if (part == nullptr || curl_mime_name(part, hop.upload->fieldName.c_str()) != CURLE_OK ||
        curl_mime_filename(part, hop.upload->fileName.c_str()) != CURLE_OK ||
        curl_mime_type(part, "application/octet-stream") != CURLE_OK ||
        curl_mime_data_cb(part, static_cast<curl_off_t>(source.size), &FileSource::read,
                          &FileSource::seek, nullptr, &source) != CURLE_OK) {
      return transportError(hop.method, hop.url, "cannot build the multipart body");
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (hop.body != nullptr) {
    // The explicit size lets the body hold zero bytes. POSTFIELDS is not copied, so the string
    // must live until the transfer ends; it also selects POST, hence the override for other
    // methods.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "HEAD") {
    // Naming HEAD through CUSTOMREQUEST would change only the word sent, and libcurl would still
    // wait for a body.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  bool hasBody = hop.upload != nullptr || hop.body != nullptr;
  Slist headers = headerList(*hop.headers, hop.dropContentType, hasBody);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc;
  {
    SigpipeGuard guard;
    rc = curl_easy_perform(h);
  }

  // These two come before rc: the callback returned 0 in both cases, which libcurl reports only as
  // a general write error.
  if (exchange.failure) std::rethrow_exception(exchange.failure);
  if (exchange.overLimit) return transportError(hop.method, hop.url, *exchange.overLimit);

  HopResult result;
  if (rc != CURLE_OK) {
    std::string text;
    // The recorded causes go first, since libcurl's own text for an aborted transfer would not
    // name them.
    if (!source.readError.empty()) {
      text = source.readError;
    } else if (watch.answerLate) {
      text = hop.limits.answerLate;
    } else if (watch.stalled) {
      text = base::stallMessage(watch.stall);
    } else {
      text = errorText[0] != '\0' ? std::string(trim(errorText)) : curl_easy_strerror(rc);
    }
    Error error = transportError(hop.method, hop.url, text);
    // A connection cut in the middle of a 200 body gives a response with bodyError; one cut before
    // the blank line after the headers gives this error. An error from onChunk is kept unchanged.
    if (!exchange.headersDone) return error;
    exchange.response.bodyError = exchange.chunkError ? *exchange.chunkError : error;
  }
  Response& response = exchange.response;
  if (response.status == 0) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
  }
  std::string_view reason = exchange.reason;
  // A line such as "HTTP/2 404" carries no phrase, so the standard one is looked up.
  if (reason.empty()) reason = reasonPhrase(response.status);
  response.statusText = std::to_string(response.status);
  if (!reason.empty()) response.statusText += " " + std::string(reason);

  char* location = nullptr;
  // libcurl has already made a relative Location absolute. The string belongs to the handle, so it
  // is copied before the handle goes.
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    result.redirectUrl = location;
  }
  result.response = std::move(response);
  return result;
}

Result<Response> run(const Request& request, ClientKind kind, const Upload* upload,
                     const std::function<Status(std::string_view)>* onChunk,
                     const ProgressFn* progress) {
  if (Status init = globalInit(); !init) return init.error();
  if (auto invalid = invalidHeader(request.headers)) {
    return transportError(upload != nullptr ? "POST" : request.method, request.url, *invalid);
  }
  // libcurl would quote a proxy address it cannot read, password included, in its message.
  if (Status proxy = checkRequestProxy(request.url); !proxy) {
    return transportError(upload != nullptr ? "POST" : request.method, request.url,
                          proxy.error().message());
  }
  Clock::time_point start = Clock::now();

  Hop hop;
  hop.method = upload != nullptr ? "POST" : request.method;
  hop.url = request.url;
  hop.headers = &request.headers;
  hop.upload = upload;
  hop.progress = progress;
  hop.dropContentType = upload != nullptr;
  hop.limits = request.limits;
  hop.bodyLimit = request.bodyLimit;
  // An empty body on GET stays null, while on POST it points to an empty string and goes out with
  // length 0.
  if (upload == nullptr &&
      (!request.body.empty() || request.method == "POST" || request.method == "PATCH")) {
    hop.body = &request.body;
  }

  for (int redirects = 0;; ++redirects) {
    Result<HopResult> result = performHop(hop, kind, start, onChunk);
    if (!result) return result.error();
    HopResult& done = result.value();
    Response& response = done.response;
    // Once kMaxRedirects hops have been followed, the next redirect is returned as the answer, not
    // as an error.
    if (response.bodyError || !isFollowable(response.status) || done.redirectUrl.empty() ||
        redirects == kMaxRedirects) {
      return std::move(response);
    }
    // Never to another origin: the setup token must not leave the service.
    auto from = originOf(hop.url);
    auto to = originOf(done.redirectUrl);
    if (!from || !to || !(*from == *to)) return std::move(response);

    // A PATCH answered with 302 goes on as a GET without a body; after 307 or 308 the same method
    // and body are sent again.
    if (response.status != 307 && response.status != 308 && hop.method != "GET" &&
        hop.method != "HEAD") {
      hop.method = "GET";
      hop.body = nullptr;
      hop.upload = nullptr;
    }
    hop.url = std::move(done.redirectUrl);
  }
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (base::equalFoldAscii(h.name, name)) return h.value;
  }
  return {};
}

Result<Response> send(const Request& request, ClientKind kind) {
  return run(request, kind, nullptr, nullptr, nullptr);
}

// Passing the addresses of these references is sound because run returns only after the last
// transfer. An empty onChunk leaves the body to be collected in memory.
Result<Response> sendStreaming(const Request& request, ClientKind kind,
                               const std::function<Status(std::string_view)>& onChunk,
                               const ProgressFn& progress) {
  return run(request, kind, nullptr, &onChunk, &progress);
}

Result<Response> uploadFile(const Request& request, ClientKind kind, const std::string& fieldName,
                            const std::string& fileName, int fd, uint64_t size,
                            const ProgressFn& progress) {
  Upload upload{fieldName, fileName, fd, size};
  return run(request, kind, &upload, nullptr, &progress);
}

}  // namespace orvel::net
