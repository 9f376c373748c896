#include "net/http.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "base/owned.hpp"
#include "base/text.hpp"
#include "base/transfer_limits.hpp"
#include "net/address.hpp"

namespace orvel::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kDirectLimitMs = 15000;
constexpr long kAgentLimitMs = 10000;
constexpr int kMaxRedirects = 10;

std::string toLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "POST" reads "Post" in messages, the way users of such clients know them.
std::string methodForMessage(std::string_view method) {
  std::string out = toLower(std::string(method));
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

Error transportError(std::string_view method, std::string_view url, std::string text) {
  // libcurl's own text may quote the address, or a piece of it.
  text = withoutCredentialsIn(std::move(text));
  if (auto parts = splitAddress(url); parts && parts->hasPassword) {
    text = base::redactSecret(std::move(text), parts->user + ":" + parts->password, "***");
    text = base::redactSecret(std::move(text), parts->password, "***");
  }
  return Error(methodForMessage(method) + " \"" + shownAddress(url, AddressForm::Url) +
               "\": " + text);
}

Status globalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return Error(std::string("cannot initialise the HTTP client: ") + curl_easy_strerror(rc));
  }
  return ok();
}

// Without libcurl's own signal handling (CURLOPT_NOSIGNAL, needed for threads), a peer that
// closes the connection during a TLS write would raise SIGPIPE and end the process. The signal is
// blocked for the calling thread only while a transfer runs, and one raised meanwhile is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec now{0, 0};
      while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

using Easy = base::Owned<CURL, curl_easy_cleanup>;
using Slist = base::Owned<curl_slist, curl_slist_free_all>;
using Mime = base::Owned<curl_mime, curl_mime_free>;

// The file part of an upload, read piece by piece as libcurl asks for it.
struct FileSource {
  int fd = -1;
  uint64_t size = 0;
  uint64_t offset = 0;
  std::string readError;

  static size_t read(char* buffer, size_t size, size_t nitems, void* arg) {
    auto* self = static_cast<FileSource*>(arg);
    uint64_t left = self->size - self->offset;
    size_t want = size * nitems;
    if (left < want) want = static_cast<size_t>(left);
    if (want == 0) return 0;
    ssize_t got;
    do {
      got = pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      self->readError = std::string("read file: ") + std::strerror(errno);
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      self->readError = "read file: file shorter than announced";
      return CURL_READFUNC_ABORT;
    }
    self->offset += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }

  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<FileSource*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > self->size) {
      return CURL_SEEKFUNC_FAIL;
    }
    self->offset = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

struct Upload {
  std::string fieldName;
  std::string fileName;
  int fd = -1;
  uint64_t size = 0;
};

// "64 MiB" rather than a count of bytes, for limits in messages.
std::string sizeText(uint64_t bytes) {
  constexpr std::pair<uint64_t, const char*> kUnits[] = {
      {uint64_t{1} << 30, " GiB"}, {uint64_t{1} << 20, " MiB"}, {uint64_t{1} << 10, " KiB"}};
  for (const auto& [unit, name] : kUnits) {
    if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + name;
  }
  return std::to_string(bytes) + " bytes";
}

// What one exchange collects from libcurl's callbacks.
struct Exchange {
  Response response;
  bool headersDone = false;
  std::string reason;
  const std::function<Status(std::string_view)>* onChunk = nullptr;
  std::optional<Error> chunkError;
  uint64_t limit = kBodyLimit;
  uint64_t headerBytes = 0;
  std::optional<std::string> overLimit;  // why the answer was refused for its size
  // An exception must not unwind through libcurl's C frames: it waits here until perform returns.
  std::exception_ptr failure;

  static size_t onHeader(char* data, size_t size, size_t nitems, void* arg) {
    auto* self = static_cast<Exchange*>(arg);
    size_t length = size * nitems;
    self->headerBytes += length;
    if (self->headerBytes > self->limit) {
      self->overLimit = "answer headers exceed the limit of " + sizeText(self->limit);
      return 0;
    }
    try {
      self->headerLine(std::string_view(data, length));
    } catch (...) {
      self->failure = std::current_exception();
      return 0;
    }
    return length;
  }

  // Counted here rather than with CURLOPT_MAXFILESIZE, which lets a body without a length
  // through on this libcurl.
  static size_t onBody(char* data, size_t size, size_t nitems, void* arg) {
    auto* self = static_cast<Exchange*>(arg);
    size_t length = size * nitems;
    try {
      if (self->onChunk != nullptr && *self->onChunk && self->response.status == 200) {
        Status status = (*self->onChunk)(std::string_view(data, length));
        if (!status) {
          self->chunkError = status.error();
          return 0;
        }
        return length;
      }
      if (length > self->limit - self->response.body.size()) {
        self->overLimit = "answer body exceeds the limit of " + sizeText(self->limit);
        return 0;
      }
      self->response.body.append(data, length);
    } catch (...) {
      self->failure = std::current_exception();
      return 0;
    }
    return length;
  }

  void headerLine(std::string_view line) {
    if (line.empty()) return;
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new status line starts a new response (after 1xx answers or on a redirect hop).
      response = Response{};
      headersDone = false;
      reason.clear();
      std::string_view rest = trim(line);
      size_t space = rest.find(' ');
      if (space == std::string_view::npos) return;
      rest.remove_prefix(space + 1);
      int code = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
      if (ec == std::errc()) response.status = code;
      reason = std::string(trim(std::string_view(end, rest.data() + rest.size() - end)));
      return;
    }
    std::string_view content = trim(line);
    if (content.empty() && (line == "\r\n" || line == "\n")) {
      if (response.status >= 200 || response.status == 0) headersDone = true;
      return;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded continuation of the previous header.
      if (!response.headers.empty()) {
        response.headers.back().value += " " + std::string(content);
      }
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    response.headers.push_back(
        Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
};

// The stall limit and the progress report of one exchange, both from libcurl's progress
// callback. libcurl's own low-speed limit averages over a few seconds and starts again whenever
// a byte arrives, so a peer that drips would never trip it; this counts bytes instead.
struct TransferWatch {
  base::StallWindow window{base::stallTimeout(), Clock::now()};
  std::chrono::seconds stall = base::stallTimeout();
  bool connected = false;
  uint64_t moved = 0;  // bytes down and up, as last reported
  bool stalled = false;
  const Exchange* exchange = nullptr;
  const FileSource* source = nullptr;  // set for an upload: its progress is the file's
  const ProgressFn* progress = nullptr;

  // The connection is ready (TLS and proxy included): the connect limit ends and the stall
  // window starts.
  static int onConnected(void* arg, char*, char*, int, int) {
    auto* self = static_cast<TransferWatch*>(arg);
    self->connected = true;
    self->window.restart(Clock::now());
    return CURL_PREREQFUNC_OK;
  }

  static int onProgress(void* arg, curl_off_t dltotal, curl_off_t dlnow, curl_off_t /*ultotal*/,
                        curl_off_t ulnow) {
    auto* self = static_cast<TransferWatch*>(arg);
    if (!self->connected) return 0;  // the connect limit's time
    const auto now = Clock::now();
    const uint64_t moved = static_cast<uint64_t>(dlnow) + static_cast<uint64_t>(ulnow);
    if (moved > self->moved) {
      self->window.moved(moved - self->moved, now);
      self->moved = moved;
    }
    if (self->window.expired(now)) {
      self->stalled = true;
      return 1;  // aborts the transfer
    }
    if (self->progress != nullptr && *self->progress) {
      if (self->source != nullptr) {
        (*self->progress)(self->source->offset, self->source->size);
      } else if (self->exchange->headersDone && self->exchange->response.status == 200) {
        (*self->progress)(static_cast<uint64_t>(dlnow), static_cast<uint64_t>(dltotal));
      }
    }
    return 0;
  }
};

// The request headers, each name once (the last value given wins), in the form libcurl takes.
Slist headerList(const std::vector<Header>& headers, bool dropContentType, bool hasBody) {
  std::vector<Header> unique;
  for (const Header& h : headers) {
    if (dropContentType && base::equalFoldAscii(h.name, "Content-Type")) continue;
    bool replaced = false;
    for (Header& u : unique) {
      if (base::equalFoldAscii(u.name, h.name)) {
        u.value = h.value;
        replaced = true;
        break;
      }
    }
    if (!replaced) unique.push_back(h);
  }
  auto has = [&](std::string_view name) {
    for (const Header& u : unique) {
      if (base::equalFoldAscii(u.name, name)) return true;
    }
    return false;
  };
  Slist list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const Header& u : unique) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    append(u.value.empty() ? u.name + ";" : u.name + ": " + u.value);
  }
  // libcurl would add a form Content-Type to bodies and wait for 100-continue on large ones;
  // the service expects neither.
  if (hasBody && !dropContentType && !has("Content-Type")) append("Content-Type:");
  if (!has("Expect")) append("Expect:");
  return list;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& url) {
  auto parts = splitAddress(url);
  if (!parts) return std::nullopt;
  return Origin{parts->scheme, toLower(parts->host), parts->port};
}

bool isFollowable(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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

// A line break in a header would let a value smuggle in headers of its own.
std::optional<std::string> invalidHeader(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    if (h.name.empty() || h.name.find_first_of(":\r\n \t") != std::string::npos) {
      return "invalid header field name \"" + h.name + "\"";
    }
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // The value is left out: it may be a secret.
      return "invalid header field value for \"" + h.name + "\"";
    }
  }
  return std::nullopt;
}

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
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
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
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  long limitMs = kind == ClientKind::Direct  ? kDirectLimitMs
                 : kind == ClientKind::Agent ? kAgentLimitMs
                                             : 0;
  if (hop.limits.totalMs > 0) limitMs = hop.limits.totalMs;
  if (limitMs > 0) {
    // One limit for the whole request, redirect hops included.
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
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
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "HEAD") {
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

  if (exchange.failure) std::rethrow_exception(exchange.failure);
  if (exchange.overLimit) return transportError(hop.method, hop.url, *exchange.overLimit);

  HopResult result;
  if (rc != CURLE_OK) {
    std::string text;
    if (!source.readError.empty()) {
      text = source.readError;
    } else if (watch.stalled) {
      text = base::stallMessage(watch.stall);
    } else {
      text = errorText[0] != '\0' ? std::string(trim(errorText)) : curl_easy_strerror(rc);
    }
    Error error = transportError(hop.method, hop.url, text);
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
  if (reason.empty()) reason = reasonPhrase(response.status);
  response.statusText = std::to_string(response.status);
  if (!reason.empty()) response.statusText += " " + std::string(reason);

  char* location = nullptr;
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
  if (upload == nullptr &&
      (!request.body.empty() || request.method == "POST" || request.method == "PATCH")) {
    hop.body = &request.body;
  }

  for (int redirects = 0;; ++redirects) {
    Result<HopResult> result = performHop(hop, kind, start, onChunk);
    if (!result) return result.error();
    HopResult& done = result.value();
    Response& response = done.response;
    if (response.bodyError || !isFollowable(response.status) || done.redirectUrl.empty() ||
        redirects == kMaxRedirects) {
      return std::move(response);
    }
    // Never to another origin: the setup token must not leave the service.
    auto from = originOf(hop.url);
    auto to = originOf(done.redirectUrl);
    if (!from || !to || !(*from == *to)) return std::move(response);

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

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace orvel::net
