// The CONNECT proxy of the Git test peers: tunnels to loopback ports only, and keeps the request
// lines it was sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/git_server.hpp"

namespace orvel::testing {

// The accept thread, one thread per client and the test's thread share this. mutex guards lines,
// which tunnels append to while requestLines() copies it; port is written before the accept thread
// starts and is only read after that.
struct ConnectProxy::Impl {
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::vector<std::thread> tunnels;
  mutable std::mutex mutex;
  std::vector<std::string> lines;

  void acceptLoop();
  void tunnel(int client);
};

namespace {

// Returns a connected descriptor that the caller must close, or -1. The address is fixed here, so
// a request chooses nothing but the port.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

void sendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // With MSG_NOSIGNAL a peer that has gone makes send fail; without it, SIGPIPE would by default
    // end the whole test process.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

void ConnectProxy::Impl::acceptLoop() {
  while (!stopping) {
    pollfd p{listener, POLLIN, 0};
    // The 50 ms limit lets the loop look at stopping again; a blocking accept would leave the
    // destructor waiting in join.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex);
    tunnels.emplace_back([this, client] { tunnel(client); });
  }
}

void ConnectProxy::Impl::tunnel(int client) {
  std::string head;
  char buf[16384];
  // One recv can bring more than the head, so head may end up longer than 8192 bytes and may
  // already hold bytes meant for the server.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && !stopping) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    // Recorded before the target is checked, so refused requests also appear in requestLines().
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  // Only "CONNECT 127.0.0.1:PORT HTTP/1.x" is served: nothing leaves the machine.
  const std::string prefix = "CONNECT 127.0.0.1:";
  int server = -1;
  if (line.rfind(prefix, 0) == 0) server = connectLoopback(std::atoi(line.c_str() + prefix.size()));
  if (server < 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  const size_t bodyStart = head.find("\r\n\r\n") + 4;
  // Bytes that came in together with the head were already taken from the socket; unless forwarded
  // here, the server would never get them.
  if (bodyStart < head.size()) sendAll(server, head.substr(bodyStart));
  while (!stopping) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      // Hang-ups and errors count too, not only POLLIN: recv then returns 0 or less once no data
      // is left, which ends the tunnel in both directions.
      if (p[i].revents == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
      } else {
        sendAll(i == 0 ? server : client, std::string(buf, static_cast<size_t>(n)));
      }
    }
    if (closed) break;
  }
  ::close(server);
  ::close(client);
}

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname writes it back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (impl_->listener < 0 ||
      ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("the proxy cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  // The order matters: once the accept thread is joined nothing is added to tunnels, so the vector
  // can be walked without the lock. The listener is closed last because the accept thread polls
  // it.
  impl_->stopping = true;
  impl_->acceptor.join();
  for (auto& t : impl_->tunnels) t.join();
  ::close(impl_->listener);
}

int ConnectProxy::port() const { return impl_->port; }

std::vector<std::string> ConnectProxy::requestLines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

}  // namespace orvel::testing
