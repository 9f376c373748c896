/*
 * Serves one connection at a time on a background thread: accept, read up to the blank line,
 * record the head, send the reply, close. The constructor opens the listening socket before it
 * starts the thread. The destructor sets stopping_, which the waiting loops check between polls of
 * 20 ms, and joins the thread before closing the socket it uses.
 */
#include "support/raw_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/ports.hpp"

namespace orvel::testing {

RawHttpServer::RawHttpServer(std::string reply) : RawHttpServer(std::move(reply), "") {}

RawHttpServer::RawHttpServer(std::string reply, std::string repeated)
    : reply_(std::move(reply)), repeated_(std::move(repeated)) {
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
      // A client that closes early is recorded too: find then gives npos, and substr takes all
      // that came.
      heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
    }
    if (sendAll(client, reply_)) {
      while (!repeated_.empty() && !stopping_ && sendAll(client, repeated_)) {
      }
    }
    ::close(client);
  }
}

bool RawHttpServer::sendAll(int client, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE; the false that
    // follows also ends the repeated part.
    const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
    sent_ += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace orvel::testing
