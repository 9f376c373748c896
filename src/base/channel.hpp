#pragma once
// The hand-over of blocks or batches from one thread to another, with a bound on what is held.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace orvel::base {

// N slots go round between a sending and a receiving thread: the sender fills one while the
// receiver reads another, and waits while the receiver is behind, so that the memory used is the
// same whatever goes through. Slots keep what they hold (and its storage) when they come back;
// the sender empties a slot it acquires. Slots are received in the order they were sent.
template <class Slot, size_t N>
class BoundedChannel {
 public:
  BoundedChannel() {
    for (Slot& slot : slots_) free_[freeCount_++] = &slot;
  }
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Before either side starts.
  template <class F>
  void forEachSlot(F&& f) {
    for (Slot& slot : slots_) f(slot);
  }

  // The sending side: a slot to fill, waiting for one; nullptr once receiving stopped.
  Slot* acquire() {
    std::unique_lock lock(mutex_);
    waitFor(lock, [&] { return freeCount_ > 0 || stopped_.load(); });
    if (stopped_.load()) return nullptr;
    sending_ = free_[--freeCount_];
    return sending_;
  }
  // Hands the acquired slot on; it is dropped if receiving stopped.
  void send() {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (stopped_.load()) {
        giveBack(sending_);
      } else {
        full_[(fullHead_ + fullCount_) % N] = sending_;
        ++fullCount_;
      }
      sending_ = nullptr;
      wake = waiting_ > 0;
    }
    if (wake) changed_.notify_all();
  }
  // Nothing more is sent; a slot acquired and not sent is dropped.
  void close() {
    {
      std::lock_guard lock(mutex_);
      if (sending_ != nullptr) giveBack(sending_);
      sending_ = nullptr;
      closed_ = true;
    }
    changed_.notify_all();
  }

  // The receiving side: the next slot, the receiver's until the next call; nullptr once the
  // channel is closed and everything was received, or receiving stopped.
  Slot* receive() {
    std::unique_lock lock(mutex_);
    if (receiving_ != nullptr) {
      giveBack(receiving_);
      receiving_ = nullptr;
      if (waiting_ > 0) changed_.notify_all();
    }
    waitFor(lock, [&] { return fullCount_ > 0 || closed_ || stopped_.load(); });
    if (fullCount_ == 0 || stopped_.load()) return nullptr;
    receiving_ = full_[fullHead_];
    fullHead_ = (fullHead_ + 1) % N;
    --fullCount_;
    return receiving_;
  }
  // Nothing more is received: what waits is dropped, and the sender no longer waits.
  void stopReceiving() {
    {
      std::lock_guard lock(mutex_);
      stopped_.store(true);
      for (; fullCount_ > 0; --fullCount_) {
        giveBack(full_[fullHead_]);
        fullHead_ = (fullHead_ + 1) % N;
      }
      if (receiving_ != nullptr) giveBack(receiving_);
      receiving_ = nullptr;
    }
    changed_.notify_all();
  }
  bool receivingStopped() const { return stopped_.load(); }

 private:
  void giveBack(Slot* slot) { free_[freeCount_++] = slot; }  // with the mutex held

  // A side that goes on without waiting is not woken: each wake-up is a system call, and on a
  // busy machine a switch of threads, at every slot that goes round.
  template <class Ready>
  void waitFor(std::unique_lock<std::mutex>& lock, Ready&& ready) {
    while (!ready()) {
      ++waiting_;
      changed_.wait(lock);
      --waiting_;
    }
  }

  std::array<Slot, N> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Slot*, N> free_{};
  size_t freeCount_ = 0;
  std::array<Slot*, N> full_{};  // in the order they were sent
  size_t fullHead_ = 0;
  size_t fullCount_ = 0;
  Slot* sending_ = nullptr;
  Slot* receiving_ = nullptr;
  bool closed_ = false;
  int waiting_ = 0;  // threads in waitFor
  std::atomic<bool> stopped_{false};
};

}  // namespace orvel::base
