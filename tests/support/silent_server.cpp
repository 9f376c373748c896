#include "support/silent_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/ports.hpp"

namespace orvel::testing {
SilentServer::SilentServer() {
  listener_ = bindLoopback(port_, 16);
  thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void SilentServer::serve() {
  std::vector<pollfd> watched{{listener_, POLLIN, 0}};
  while (!stop_) {
    if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
    if ((watched[0].revents & POLLIN) != 0) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        ++accepted_;
        watched.push_back({client, POLLIN, 0});
      }
    }
    // Whatever the client sends is read and dropped, so that it never blocks on writing; nothing
    // ever goes back.
    for (size_t i = 1; i < watched.size(); ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      char buffer[4096];
      if (::read(watched[i].fd, buffer, sizeof buffer) <= 0) {
        ::close(watched[i].fd);
        watched[i].fd = -1;  // poll passes over it from now on
      }
    }
  }
  for (size_t i = 1; i < watched.size(); ++i) {
    if (watched[i].fd >= 0) ::close(watched[i].fd);
  }
}

FullQueue::FullQueue() {
  listener_ = bindLoopback(port_, 0);
  // A queue of length 0 still holds one finished connection; that one is made here and left
  // unaccepted.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    waiting_.push_back(fd);
  }
  // Give the handshakes that can complete the time to do so.
  ::usleep(200 * 1000);
}

FullQueue::~FullQueue() {
  for (int fd : waiting_) ::close(fd);
  ::close(listener_);
}

}  // namespace orvel::testing
