#pragma once
// What every libcurl transfer of this module stands on: the owned handles, the library's one-time
// set-up, and the guard that keeps a closing peer's SIGPIPE from ending the process.

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include "base/error.hpp"
#include "base/owned.hpp"

namespace orvel::net::detail {

Status globalInit();

using Easy = base::Owned<CURL, curl_easy_cleanup>;
using Slist = base::Owned<curl_slist, curl_slist_free_all>;
using Mime = base::Owned<curl_mime, curl_mime_free>;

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

}  // namespace orvel::net::detail
