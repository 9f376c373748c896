#pragma once
// A server on 127.0.0.1 that answers every connection with fixed bytes and keeps the head of each
// request as it came: for what a regular server library would not let a test see or choose (a
// header without a value, an unusual status line).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::testing {

class RawHttpServer {
 public:
  explicit RawHttpServer(std::string reply);
  // Follows the reply with repeated, again and again, until the client goes away: an answer
  // without end.
  RawHttpServer(std::string reply, std::string repeated);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  // The request line and headers of every request answered so far, in order.
  std::vector<std::string> heads() const;
  // Bytes of replies sent so far, over all connections.
  uint64_t sent() const { return sent_.load(); }

 private:
  void serve();

  bool sendAll(int client, const std::string& bytes);

  std::string reply_;
  std::string repeated_;
  std::atomic<uint64_t> sent_{0};
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace orvel::testing
