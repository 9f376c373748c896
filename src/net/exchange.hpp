#pragma once
// One exchange as libcurl's callbacks report it: the answer's status line and headers parsed, its
// body collected or handed on in pieces, and both held to their size limits.

#include <charconv>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http.hpp"
#include "net/messages.hpp"

namespace orvel::net::detail {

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

}  // namespace orvel::net::detail
