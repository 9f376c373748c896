#pragma once
// Peers that hang: a server on 127.0.0.1 that accepts every connection, reads what comes and never
// answers (a code host or mirror that stopped working), and a port whose connection queue is full,
// so that a new connection never completes.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace orvel::testing {

class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Listens with the smallest queue and fills it with a connection nobody accepts: the kernel then
// drops new connection requests, and a client's connect waits until its own limit.
class FullQueue {
 public:
  FullQueue();
  ~FullQueue();
  FullQueue(const FullQueue&) = delete;
  FullQueue& operator=(const FullQueue&) = delete;

  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> waiting_;
};

}  // namespace orvel::testing
