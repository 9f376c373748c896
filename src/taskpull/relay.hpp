#pragma once
// The hand-over of decoded records from the thread that parses the answer to the thread that
// writes them, so that parsing and writing run side by side.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace orvel::taskpull {

// A few batches of records go round between the two sides, like the blocks of BodyPipe: the
// parsing side fills one while the writing side writes another, and waits while the writer is
// behind. Records are copied into batches that keep their storage, so that handing them over
// allocates nothing once the first batches went round.
template <class Record>
class RecordRelay {
 public:
  static constexpr size_t kBatches = 4;
  static constexpr size_t kBatchSize = 64;

  struct Batch {
    std::vector<Record> records;  // the first count are in use
    size_t count = 0;
  };

  RecordRelay() {
    for (Batch& batch : batches_) free_[freeCount_++] = &batch;
  }
  RecordRelay(const RecordRelay&) = delete;
  RecordRelay& operator=(const RecordRelay&) = delete;

  // The parsing side: copies the record into the batch being filled.
  void add(const Record& record) {
    if (filling_ == nullptr) acquire();
    Batch& batch = *filling_;
    if (batch.count < batch.records.size()) {
      batch.records[batch.count] = record;
    } else {
      batch.records.push_back(record);
    }
    if (++batch.count == kBatchSize) publish();
  }
  // No more records come.
  void close() {
    if (filling_ != nullptr) publish();
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // The writing side: the next batch, or nullptr once the relay is closed and everything was
  // taken. The batch is the taker's until the next call.
  const Batch* take() {
    std::unique_lock lock(mutex_);
    if (taken_ != nullptr) {
      giveBack(taken_);
      taken_ = nullptr;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return fullCount_ > 0 || closed_; });
    if (fullCount_ == 0) return nullptr;
    taken_ = full_[fullHead_];
    fullHead_ = (fullHead_ + 1) % kBatches;
    --fullCount_;
    return taken_;
  }

 private:
  void acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return freeCount_ > 0; });
    filling_ = free_[--freeCount_];
    filling_->count = 0;
  }
  void publish() {
    {
      std::lock_guard lock(mutex_);
      if (filling_->count > 0) {
        full_[(fullHead_ + fullCount_) % kBatches] = filling_;
        ++fullCount_;
      } else {
        giveBack(filling_);
      }
      filling_ = nullptr;
    }
    changed_.notify_all();
  }
  void giveBack(Batch* batch) { free_[freeCount_++] = batch; }

  std::array<Batch, kBatches> batches_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Batch*, kBatches> free_{};
  size_t freeCount_ = 0;
  std::array<Batch*, kBatches> full_{};
  size_t fullHead_ = 0;
  size_t fullCount_ = 0;
  Batch* filling_ = nullptr;
  Batch* taken_ = nullptr;
  bool closed_ = false;
};

}  // namespace orvel::taskpull
