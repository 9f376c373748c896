#pragma once
// The hand-over of an answer's body from the transfer, which libcurl drives by pushing pieces, to
// the conversion on a thread of its own, which the JSON parser drives by pulling them.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "codec/json_stream.hpp"

namespace orvel::taskpull {

// A few blocks of fixed size go round between the two sides, so that the memory used is the same
// whatever the size of the body.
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
  bool pieceIsValidUtf8() const override;
  // Nothing more is read: later writes are dropped instead of waiting.
  void stopReading() { channel_.stopReceiving(); }
  bool readingStopped() const { return channel_.receivingStopped(); }

 private:
  struct Block {
    std::string bytes;
    bool validUtf8 = false;  // valid UTF-8 that ends with a whole sequence
  };
  void send();

  base::BoundedChannel<Block, kBlocks> channel_;
  Block* filling_ = nullptr;
  const Block* reading_ = nullptr;
};

}  // namespace orvel::taskpull
