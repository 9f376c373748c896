#pragma once
// The hand-over of decoded records from the thread that parses the answer to the thread that
// writes them, so that parsing and writing run side by side.

#include <cstddef>
#include <utility>
#include <vector>

#include "base/channel.hpp"

namespace orvel::taskpull {

// Records are swapped into batches that keep their storage, so that handing them over neither
// copies nor allocates once the first batches went round.
template <class Record>
class RecordRelay {
 public:
  static constexpr size_t kBatches = 4;
  static constexpr size_t kBatchSize = 64;

  struct Batch {
    std::vector<Record> records;  // the first count are in use
    size_t count = 0;
  };

  // The parsing side: swaps the record into the batch being filled, leaving the parser the
  // storage of one that was written; drops it once taking stopped.
  void add(Record& record) {
    if (filling_ == nullptr) {
      filling_ = channel_.acquire();
      if (filling_ == nullptr) return;
      filling_->count = 0;
    }
    Batch& batch = *filling_;
    if (batch.count < batch.records.size()) {
      std::swap(batch.records[batch.count], record);
    } else {
      batch.records.push_back(std::move(record));
    }
    if (++batch.count == kBatchSize) {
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
};

}  // namespace orvel::taskpull
