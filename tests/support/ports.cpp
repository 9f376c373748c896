#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace orvel::testing {

int bindLoopback(int& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog >= 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot bind a socket on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// port_ is set in the body: a member initialiser of fd_ that wrote it would be undone by port_'s
// own default initialiser, which runs later.
RefusingPort::RefusingPort() { fd_ = bindLoopback(port_, -1); }
RefusingPort::~RefusingPort() { ::close(fd_); }
std::string RefusingPort::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

SilentPort::SilentPort() { fd_ = bindLoopback(port_, 64); }
SilentPort::~SilentPort() { ::close(fd_); }
std::string SilentPort::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace orvel::testing
