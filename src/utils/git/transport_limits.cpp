#include "utils/git/transport_limits.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <git2.h>
#include <git2/sys/stream.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "base/owned.hpp"

namespace orvel::utils::git {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kWatchdogTick{100};

// Guards the transfer in progress and everything it holds; the stream's callbacks run on
// libgit2's thread, the watchdog on its own.
std::mutex g_mutex;
TransferLimits* g_active = nullptr;

// libgit2's socket stream as its SSH transport reads it: the parent first, then host, port and
// the socket. Kept member for member, so that the transport finds the socket where it looks;
// what follows is ours.
struct LimitedStream {
  git_stream parent;
  char* host;
  char* port;
  int socket;
  bool released;  // freed by libgit2, kept until the next transfer starts

  ~LimitedStream() {
    std::free(host);
    std::free(port);
  }
};
static_assert(std::is_standard_layout_v<LimitedStream>);
static_assert(offsetof(LimitedStream, parent) == 0);

// Every stream made here. One that libgit2 has freed is deleted when the next transfer starts:
// libgit2 1.5 can still write to it, when a TLS connection through a proxy fails (it frees the
// proxy's socket stream before it closes the TLS stream on top, whose goodbye then goes to the
// freed one), and the write then fails instead of touching freed memory. The list itself is never
// destroyed, so that the streams of the last transfer stay reachable until the process ends; the
// leak checker, which runs after static destructors, reported each of them as a leak.
std::vector<LimitedStream*>& g_streams = *new std::vector<LimitedStream*>;

void deleteReleased() {
  std::erase_if(g_streams, [](LimitedStream* st) {
    if (!st->released) return false;
    delete st;
    return true;
  });
}

// The kernel's tcp_info goes on after the part that glibc declares; these fields came with
// Linux 4.1, and an older kernel gives a shorter answer.
struct TcpInfo {
  tcp_info declared;
  uint64_t pacingRate;
  uint64_t maxPacingRate;
  uint64_t bytesAcked;
  uint64_t bytesReceived;
};
static_assert(sizeof(tcp_info) == 104 && offsetof(TcpInfo, bytesReceived) == 128);

// What the kernel received on the sockets since they connected: libssh2 reads them itself.
uint64_t receivedOn(const std::vector<int>& sockets) {
  uint64_t total = 0;
  for (int fd : sockets) {
    TcpInfo info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(TcpInfo, bytesReceived) + sizeof info.bytesReceived) {
      total += info.bytesReceived;
    }
  }
  return total;
}

Error beforePackError() {
  return Error(
      fmt::format("the code host sent more than {} MiB before the first object of the repository "
                  "(an endless list of references?)",
                  kBeforePackLimit >> 20));
}

void setNetError(const std::string& message) { git_error_set_str(GIT_ERROR_NET, message.c_str()); }

std::string hostAndPort(const char* host, const char* port) {
  const std::string name = host;
  if (name.find(':') != std::string::npos) return fmt::format("[{}]:{}", name, port);
  return fmt::format("{}:{}", name, port);
}

enum class Connect { Done, Failed, TimedOut };

// Waits for a non-blocking connect to finish before the deadline.
Connect finishConnect(int fd, Clock::time_point deadline, int& error) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Connect::TimedOut;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = errno;
      return Connect::Failed;
    }
    if (ready == 0) continue;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    return error == 0 ? Connect::Done : Connect::Failed;
  }
}

int streamConnect(git_stream* stream) {
  auto* st = reinterpret_cast<LimitedStream*>(stream);
  {
    std::lock_guard lock(g_mutex);
    if (g_active != nullptr) {
      if (const std::optional<Error> refused = g_active->refusal()) {
        setNetError(refused->message());
        return -1;
      }
    }
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(st->host, st->port, &hints, &found); rc != 0) {
    setNetError(fmt::format("failed to resolve address for {}: {}", st->host, gai_strerror(rc)));
    return -1;
  }
  const std::chrono::seconds limit = base::connectTimeout();
  // One limit for all the addresses of the host together, as for the HTTP clients.
  const Clock::time_point deadline = Clock::now() + limit;
  int error = 0;
  Connect outcome = Connect::Failed;
  for (addrinfo* a = found; a != nullptr && outcome != Connect::TimedOut; a = a->ai_next) {
    base::UniqueFd socket(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    const int fd = socket.get();
    if (!socket) {
      error = errno;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      outcome = Connect::Done;
    } else if (errno == EINPROGRESS) {
      outcome = finishConnect(fd, deadline, error);
    } else {
      error = errno;
      outcome = Connect::Failed;
    }
    if (outcome == Connect::Done) {
      // libgit2 and libssh2 expect a blocking socket, as libgit2's own stream gives them.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      std::lock_guard lock(g_mutex);
      st->socket = socket.release();
      if (g_active != nullptr) g_active->connected(fd);
      break;
    }
  }
  ::freeaddrinfo(found);
  if (outcome == Connect::Done) return 0;
  if (outcome == Connect::TimedOut) {
    const std::string message =
        fmt::format("connection to {} timed out after {} seconds (ORVEL_CONNECT_TIMEOUT)",
                    hostAndPort(st->host, st->port), limit.count());
    {
      std::lock_guard lock(g_mutex);
      if (g_active != nullptr) g_active->connectFailed(Error(message));
    }
    setNetError(message);
    return -1;
  }
  setNetError(fmt::format("failed to connect to {}: {}", st->host, std::strerror(error)));
  return -1;
}

// A stream whose socket is closed (or that was freed) has nothing to read or write.
bool closedStream(const LimitedStream* st) {
  if (st->socket >= 0) return false;
  setNetError("the connection is closed");
  return true;
}

// Counts bytes that moved; false, with libgit2's error set, when the transfer must end.
bool counted(uint64_t bytes) {
  std::lock_guard lock(g_mutex);
  if (g_active == nullptr) return true;
  const std::optional<Error> failure = g_active->streamed(bytes);
  if (!failure) return true;
  setNetError(failure->message());
  return false;
}

ssize_t streamRead(git_stream* stream, void* data, size_t length) {
  auto* st = reinterpret_cast<LimitedStream*>(stream);
  if (closedStream(st)) return -1;
  ssize_t got;
  do {
    got = ::recv(st->socket, data, length, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    setNetError(fmt::format("error receiving socket data: {}", std::strerror(errno)));
    return -1;
  }
  if (got > 0 && !counted(static_cast<uint64_t>(got))) return -1;
  return got;
}

ssize_t streamWrite(git_stream* stream, const char* data, size_t length, int flags) {
  auto* st = reinterpret_cast<LimitedStream*>(stream);
  if (closedStream(st)) return -1;
  ssize_t sent;
  // A socket the watchdog shut down must fail the write, not raise SIGPIPE.
  do {
    sent = ::send(st->socket, data, length, flags | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    setNetError(fmt::format("error sending data: {}", std::strerror(errno)));
    return -1;
  }
  if (sent > 0 && !counted(static_cast<uint64_t>(sent))) return -1;
  return sent;
}

int streamClose(git_stream* stream) {
  auto* st = reinterpret_cast<LimitedStream*>(stream);
  if (st->socket < 0) return 0;
  // Taken off the watchdog's list before the number can be reused by another descriptor.
  std::lock_guard lock(g_mutex);
  if (g_active != nullptr) g_active->closing(st->socket);
  const int rc = ::close(st->socket);
  st->socket = -1;
  return rc;
}

void streamFree(git_stream* stream) {
  auto* st = reinterpret_cast<LimitedStream*>(stream);
  streamClose(stream);
  std::lock_guard lock(g_mutex);
  st->released = true;
}

int newStream(git_stream** out, const char* host, const char* port) {
  auto* st = new LimitedStream{};
  st->parent.version = GIT_STREAM_VERSION;
  st->parent.connect = streamConnect;
  st->parent.read = streamRead;
  st->parent.write = streamWrite;
  st->parent.close = streamClose;
  st->parent.free = streamFree;
  st->host = ::strdup(host != nullptr ? host : "");
  st->port = ::strdup(port != nullptr ? port : "");
  st->socket = -1;
  if (st->host == nullptr || st->port == nullptr) {
    delete st;
    git_error_set_oom();
    return -1;
  }
  std::lock_guard lock(g_mutex);
  g_streams.push_back(st);
  *out = &st->parent;
  return 0;
}

// The releases whose SSH transport reads the socket from the layout above.
bool layoutKnown() {
  int major = 0, minor = 0, revision = 0;
  if (git_libgit2_version(&major, &minor, &revision) != 0) return false;
  return major == 1 && minor >= 5 && minor <= 8;
}

}  // namespace

Status installLimitedStream() {
  if (!layoutKnown()) return ok();
  git_stream_registration registration{};
  registration.version = GIT_STREAM_VERSION;
  registration.init = newStream;
  if (int rc = git_stream_register(GIT_STREAM_STANDARD, &registration); rc < 0) {
    const git_error* e = git_error_last();
    return Error(std::string("cannot initialise the Git library - ") +
                 (e != nullptr && e->message != nullptr ? e->message : "stream registration"));
  }
  return ok();
}

TransferLimits::TransferLimits()
    : window_(base::stallTimeout(), Clock::now()), stall_(base::stallTimeout()) {
  {
    std::lock_guard lock(g_mutex);
    deleteReleased();
    g_active = this;
  }
  auto watchdog = base::Worker::start([this] { watch(); });
  if (watchdog) {
    watchdog_ = std::move(*watchdog);
  } else {
    // Unwatched, a stalled peer would hold the transfer for ever: no connection is made.
    std::lock_guard lock(g_mutex);
    failure_ = Error::wrap("the transfer cannot be watched for stalls", watchdog.error());
  }
}

TransferLimits::~TransferLimits() {
  {
    std::lock_guard lock(g_mutex);
    stopping_ = true;
    if (g_active == this) g_active = nullptr;
  }
  wake_.notify_all();
  watchdog_.join();
}

void TransferLimits::watch() {
  std::unique_lock lock(g_mutex);
  while (!stopping_) {
    wake_.wait_for(lock, kWatchdogTick);
    if (stopping_ || !armed_ || failure_ || sockets_.empty()) continue;
    if (counting_ == Counting::Callbacks && !packArriving_ &&
        receivedOn(sockets_) > kBeforePackLimit) {
      failure_ = beforePackError();
    } else if (window_.expired(Clock::now())) {
      failure_ = Error(base::stallMessage(stall_));
    } else {
      continue;
    }
    // The blocked read or write on these sockets fails at once; libgit2 then gives up.
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
}

void TransferLimits::countIn(Counting counting) {
  std::lock_guard lock(g_mutex);
  counting_ = counting;
}

void TransferLimits::received(uint64_t bytes) {
  std::lock_guard lock(g_mutex);
  if (counting_ == Counting::Callbacks) window_.moved(bytes, Clock::now());
}

void TransferLimits::working() {
  std::lock_guard lock(g_mutex);
  window_.restart(Clock::now());
}

void TransferLimits::disarm() {
  std::lock_guard lock(g_mutex);
  armed_ = false;
}

std::optional<Error> TransferLimits::failure() const {
  std::lock_guard lock(g_mutex);
  return failure_;
}

std::optional<Error> TransferLimits::refusal() const {
  if (watchdog_.running()) return std::nullopt;
  return failure_;
}

void TransferLimits::connected(int fd) {
  sockets_.push_back(fd);
  window_.restart(Clock::now());
}

void TransferLimits::closing(int fd) {
  sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), fd), sockets_.end());
}

std::optional<Error> TransferLimits::streamed(uint64_t bytes) {
  if (counting_ == Counting::Stream) window_.moved(bytes, Clock::now());
  if (packArriving_) return std::nullopt;
  beforePack_ += bytes;
  if (beforePack_ <= kBeforePackLimit) return std::nullopt;
  if (!failure_) failure_ = beforePackError();
  return failure_;
}

void TransferLimits::packArriving() {
  std::lock_guard lock(g_mutex);
  packArriving_ = true;
}

void TransferLimits::connectFailed(Error error) {
  if (!failure_) failure_ = std::move(error);
}

}  // namespace orvel::utils::git
