#include "support/raw_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/ports.hpp"

namespace orvel::testing {

RawHttpServer::RawHttpServer(std::string reply) : reply_(std::move(reply)) {
  fd_ = bindLoopback(port_, 16);
  thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

std::string RawHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawHttpServer::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void RawHttpServer::serve() {
  while (!stopping_) {
    pollfd listening{fd_, POLLIN, 0};
    if (::poll(&listening, 1, 20) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<size_t>(got));
    }
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
    }
    size_t sent = 0;
    while (sent < reply_.size()) {
      const ssize_t n = ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(client);
  }
}

}  // namespace orvel::testing
