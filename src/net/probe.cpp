/*
 * Resolves host names under a time limit and examines a server's TLS certificate. A lookup runs on
 * a detached thread and shares one Lookup with its caller, guarded by the mutex and announced
 * through the condition variable. probeTls sets the client up and checks the proxy before it
 * connects, then makes a verified handshake; only when peer verification fails does it make a
 * second, unverified one in the time that is left. Certificate dates pass through parseDate on
 * their way into the report.
 */
#include "net/probe.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/owned.hpp"
#include "base/worker.hpp"
#include "net/curl_handles.hpp"
#include "net/proxy.hpp"

namespace orvel::net {
namespace {

// What one lookup leaves for whoever still waits for it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  // The waiter tests this flag and not the wake-up itself, so a spurious wake-up, or a lookup that
  // ended before the wait began, does no harm.
  bool finished = false;
  int code = 0;
  std::vector<std::string> addresses;
};

void lookUp(const std::string& host, Lookup& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type named, getaddrinfo does not list the same address again for datagram and
  // raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    // NI_NUMERICHOST gives the address itself without a reverse lookup. Entries that cannot be
    // written as text and repeats are dropped; the resolver's order is kept.
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
            0 &&
        std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  if (found != nullptr) freeaddrinfo(found);
  // Locked only after the slow part: a waiter whose limit runs out must take the mutex again
  // before it can return, and would be held up if the resolver call ran under it.
  std::lock_guard lock(lookup.mutex);
  lookup.code = code;
  lookup.addresses = std::move(addresses);
  lookup.finished = true;
  lookup.done.notify_all();
}

std::optional<std::time_t> serverCertificateEnd(CURL* h) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs < 1) {
    return std::nullopt;
  }
  // The chain starts with the server's own certificate.
  constexpr std::string_view kExpiry = "Expire date:";
  for (curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
    std::string_view line(item->data);
    // The first such line decides, even when its date cannot be read.
    if (line.substr(0, kExpiry.size()) == kExpiry) return parseDate(line.substr(kExpiry.size()));
  }
  return std::nullopt;
}

struct Handshake {
  CURLcode code = CURLE_OK;
  std::string text;
  std::optional<std::time_t> notAfter;
};

Result<Handshake> handshake(const std::string& url, const Limits& limits, bool verify) {
  detail::Easy easy(curl_easy_init());
  if (!easy) return Error("cannot create a transfer handle");
  CURL* h = easy.get();
  // Starts empty, so that an empty buffer after a failure means libcurl gave no details and the
  // general text for the code is used instead.
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // The transfer ends once the connection, TLS included, is up; no request is sent.
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  // libcurl gathers the certificate details during the handshake, so this has to be set before the
  // transfer runs.
  curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (limits.connectMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits.connectMs);
  if (limits.totalMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limits.totalMs);
  Handshake result;
  result.code = curl_easy_perform(h);
  if (result.code != CURLE_OK) {
    result.text = withoutCredentialsIn(withoutProxySettings(
        errorText[0] != '\0' ? errorText : curl_easy_strerror(result.code), proxyVariables()));
    return result;
  }
  // The certificate list belongs to the handle, so the date is taken out before easy is destroyed.
  result.notAfter = serverCertificateEnd(h);
  return result;
}

}  // namespace

Status prepareClient() { return detail::globalInit(); }

Result<std::vector<std::string>> resolveHost(const std::string& host,
                                             std::chrono::milliseconds limit) {
  // The system's resolver has no time limit of its own that a caller can set; a lookup that
  // outlives the limit is left to a thread of its own, which only ever touches shared state.
  auto lookup = std::make_shared<Lookup>();
  // Without a thread the limit could not hold: the lookup is not made.
  if (Status started = base::startDetached([host, lookup] { lookUp(host, *lookup); }); !started) {
    return Error::wrap("the lookup did not start", started.error());
  }
  std::unique_lock lock(lookup->mutex);
  // False means that the flag was still unset when the limit ran out. The thread then goes on
  // alone with its own copy of the host and its share of the Lookup, neither of which ends with
  // this call.
  if (!lookup->done.wait_for(lock, limit, [&] { return lookup->finished; })) {
    return Error("no answer from the resolver within " + std::to_string(limit.count() / 1000) +
                 " s");
  }
  if (lookup->code != 0) return Error(gai_strerror(lookup->code));
  if (lookup->addresses.empty()) return Error("the name has no address");
  return lookup->addresses;
}

Result<TlsReport> probeTls(const std::string& url, const Limits& limits) {
  if (Status init = prepareClient(); !init) return init.error();
  if (Status proxy = checkRequestProxy(url); !proxy) return proxy.error();
  const auto start = std::chrono::steady_clock::now();
  auto verified = handshake(url, limits, true);
  // An error here means only that no handle could be made; a failed connection or handshake
  // arrives in the code instead.
  if (!verified) return verified.error();
  TlsReport report;
  if (verified->code == CURLE_OK) {
    report.verified = true;
    report.notAfter = verified->notAfter;
    return report;
  }
  if (verified->code != CURLE_PEER_FAILED_VERIFICATION) return Error(verified->text);
  // The session stands but is not trusted; a second look without verification still tells how
  // long the certificate runs, which helps to tell an expired one from a wrong clock.
  report.problem = verified->text;
  Limits rest = limits;
  if (limits.totalMs > 0) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // With a total of 10000 ms and 3200 ms spent, the second handshake gets 6800 ms, so both
    // together keep to the caller's limit.
    rest.totalMs = limits.totalMs - static_cast<long>(spent.count());
    // handshake reads zero or less as no limit at all, so with the time used up the report goes
    // out without an end date.
    if (rest.totalMs <= 0) return report;
  }
  auto unverified = handshake(url, rest, false);
  // A failure of the second look is no error: the problem found by the first one is still
  // reported.
  if (unverified && unverified->code == CURLE_OK) report.notAfter = unverified->notAfter;
  return report;
}

std::optional<std::time_t> parseDate(std::string_view text) {
  const std::time_t when = curl_getdate(std::string(text).c_str(), nullptr);
  // curl_getdate answers -1 for text it cannot read.
  if (when == -1) return std::nullopt;
  return when;
}

}  // namespace orvel::net
