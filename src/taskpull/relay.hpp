#pragma once
// The hand-over of decoded records from the thread that parses the answer to the thread that
// writes them, so that parsing and writing run side by side.

#include <cstddef>
#include <vector>

#include "base/channel.hpp"

namespace orvel::taskpull {

// Records are read straight into the batches, over records that were written before, so that
// handing them over neither copies nor allocates once the first batches went round.
template <class Record>
class RecordRelay {
 public:
  static constexpr size_t kBatches = 4;
  static constexpr size_t kBatchSize = 256;

  struct Batch {
    std::vector<Record> records;  // the first count are in use
    size_t count = 0;
  };

  // The parsing side: the record to read the next one into, in the batch being filled; once
  // taking stopped, a record of its own whose content is dropped.
  Record& place() {
    if (filling_ == nullptr) {
      filling_ = channel_.acquire();
      if (filling_ == nullptr) return dropped_;
      filling_->count = 0;
    }
    Batch& batch = *filling_;
    if (batch.count == batch.records.size()) batch.records.emplace_back();
    return batch.records[batch.count];
  }
  // The record of the last place() is complete.
  void add() {
    if (filling_ == nullptr) return;
    if (++filling_->count == kBatchSize) {
      channel_.send();
      filling_ = nullptr;
    }
  }
  // No more records come.
  void close() {
    if (filling_ != nullptr && filling_->count > 0) channel_.send();
    filling_ = nullptr;
    channel_.close();
  }

  // The writing side: the next batch, or nullptr once the relay is closed and everything was
  // taken. The batch is the taker's until the next call.
  const Batch* take() { return channel_.receive(); }
  // Nothing more is taken: the parsing side no longer waits.
  void stopTaking() { channel_.stopReceiving(); }

 private:
  base::BoundedChannel<Batch, kBatches> channel_;
  Batch* filling_ = nullptr;
  Record dropped_;
};

}  // namespace orvel::taskpull
