#pragma once
// The stall limit and the progress report of one exchange.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>

#include "base/transfer_limits.hpp"
#include "net/exchange.hpp"
#include "net/http.hpp"
#include "net/upload.hpp"

namespace orvel::net::detail {

using Clock = std::chrono::steady_clock;

// The stall limit and the progress report of one exchange, both from libcurl's progress
// callback. libcurl's own low-speed limit averages over a few seconds and starts again whenever
// a byte arrives, so a peer that drips would never trip it; this counts bytes instead.
struct TransferWatch {
  base::StallWindow window{base::stallTimeout(), Clock::now()};
  std::chrono::seconds stall = base::stallTimeout();
  bool connected = false;
  uint64_t moved = 0;  // bytes down and up, as last reported
  bool stalled = false;
  std::chrono::milliseconds answerWait{0};  // see Limits::answerMs; 0: none
  Clock::time_point sentAt;
  bool answerLate = false;
  const Exchange* exchange = nullptr;
  const FileSource* source = nullptr;  // set for an upload: its progress is the file's
  const ProgressFn* progress = nullptr;

  // The connection is ready (TLS and proxy included): the connect limit ends and the stall
  // window starts.
  static int onConnected(void* arg, char*, char*, int, int) {
    auto* self = static_cast<TransferWatch*>(arg);
    self->connected = true;
    self->sentAt = Clock::now();
    self->window.restart(self->sentAt);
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
    if (self->answerWait.count() > 0 && !self->exchange->headersDone) {
      // Waiting for the answer: only its own limit counts, and the stall window starts afresh
      // once the headers are in.
      self->window.restart(now);
      if (now - self->sentAt >= self->answerWait) {
        self->answerLate = true;
        return 1;
      }
    } else if (self->window.expired(now)) {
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

}  // namespace orvel::net::detail
