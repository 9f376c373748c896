#include "taskpull/pipe.hpp"

#include <algorithm>

namespace orvel::taskpull {

BodyPipe::BodyPipe() {
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks_[i].reserve(kBlockSize);
    free_[freeCount_++] = static_cast<int>(i);
  }
}

void BodyPipe::release(int block) {
  blocks_[block].clear();
  free_[freeCount_++] = block;
}

void BodyPipe::write(std::string_view data) {
  while (!data.empty()) {
    if (stopped_.load(std::memory_order_relaxed)) return;
    if (filling_ < 0) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return freeCount_ > 0 || stopped_; });
      if (stopped_) return;
      filling_ = free_[--freeCount_];
    }
    std::string& block = blocks_[filling_];
    const size_t take = std::min(kBlockSize - block.size(), data.size());
    block.append(data.data(), take);
    data.remove_prefix(take);
    if (block.size() == kBlockSize) publish();
  }
}

void BodyPipe::publish() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      release(filling_);
    } else {
      filled_[(filledHead_ + filledCount_) % kBlocks] = filling_;
      ++filledCount_;
    }
    filling_ = -1;
  }
  changed_.notify_all();
}

void BodyPipe::close() {
  if (filling_ >= 0) {
    if (blocks_[filling_].empty()) {
      std::lock_guard lock(mutex_);
      release(filling_);
      filling_ = -1;
    } else {
      publish();
    }
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::string_view BodyPipe::next() {
  std::unique_lock lock(mutex_);
  if (reading_ >= 0) {
    release(reading_);
    reading_ = -1;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return filledCount_ > 0 || closed_; });
  if (filledCount_ == 0) return {};
  reading_ = filled_[filledHead_];
  filledHead_ = (filledHead_ + 1) % kBlocks;
  --filledCount_;
  return blocks_[reading_];
}

void BodyPipe::stopReading() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (; filledCount_ > 0; --filledCount_) {
      release(filled_[filledHead_]);
      filledHead_ = (filledHead_ + 1) % kBlocks;
    }
    if (reading_ >= 0) {
      release(reading_);
      reading_ = -1;
    }
  }
  changed_.notify_all();
}

}  // namespace orvel::taskpull
