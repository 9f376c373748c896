#pragma once
// The hand-over of an answer's body from the transfer, which libcurl drives by pushing pieces, to
// the conversion on a thread of its own, which the JSON parser drives by pulling them.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "codec/json_stream.hpp"

namespace orvel::taskpull {

// A few blocks of fixed size go round between the two sides: the transfer fills one while the
// conversion reads another, and it waits while the conversion is behind, so that the memory used
// is the same whatever the size of the body.
class BodyPipe final : public codec::JsonSource {
 public:
  static constexpr size_t kBlockSize = 256 * 1024;
  static constexpr size_t kBlocks = 4;

  BodyPipe();

  // The transfer's side: copies data, waiting for a free block; drops it once reading stopped.
  void write(std::string_view data);
  // No more data comes.
  void close();

  // The conversion's side: the next block, valid until the next call; empty once the pipe is
  // closed and everything was read.
  std::string_view next() override;
  // Nothing more is read: later writes are dropped instead of waiting.
  void stopReading();
  bool readingStopped() const { return stopped_.load(); }

 private:
  void publish();
  void release(int block);  // with the mutex held

  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<std::string, kBlocks> blocks_;
  // Block numbers by state: free, filled (in order), being filled, being read.
  std::array<int, kBlocks> free_{};
  size_t freeCount_ = 0;
  std::array<int, kBlocks> filled_{};
  size_t filledHead_ = 0;
  size_t filledCount_ = 0;
  int filling_ = -1;
  int reading_ = -1;
  bool closed_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace orvel::taskpull
