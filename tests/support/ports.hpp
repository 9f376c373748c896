#pragma once
// Loopback ports with a known fate for as long as the object lives. A port merely freed by a
// server that has gone may be taken again at once by anything else on the machine; these keep a
// socket on theirs, so that nothing else can.

#include <string>

namespace orvel::testing {

// Refuses every connection at once: the socket is bound and never listens.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Takes connections into its backlog and never accepts, reads or answers them: a peer that has
// gone silent.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A socket bound to 127.0.0.1 at a port the system chose; listening when backlog >= 0. Returns the
// descriptor and sets port; throws when the system refuses.
int bindLoopback(int& port, int backlog);

}  // namespace orvel::testing
