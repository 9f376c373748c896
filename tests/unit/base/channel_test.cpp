// The bounded channel between two threads: order, the bound on what is held, and the ways either
// side ends without leaving the other waiting.

#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace orvel::base {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSlots = 3;
using Channel = BoundedChannel<std::vector<int>, kSlots>;

// Sends values one a slot; false when the channel no longer takes them.
bool sendAll(Channel& channel, int from, int to) {
  for (int v = from; v < to; ++v) {
    std::vector<int>* slot = channel.acquire();
    if (slot == nullptr) return false;
    slot->assign(1, v);
    channel.send();
  }
  return true;
}

TEST(BoundedChannel, DeliversInOrderAndHoldsNoMoreThanItsSlots) {
  Channel channel;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int v = 0; v < 1000; ++v) {
      std::vector<int>* slot = channel.acquire();
      ASSERT_NE(slot, nullptr);
      slot->assign(1, v);
      channel.send();
      sent.store(v + 1);
    }
    channel.close();
  });
  // Nothing is received yet: the sender fills every slot and then waits.
  for (int i = 0; i < 1000 && sent.load() < static_cast<int>(kSlots); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent.load(), static_cast<int>(kSlots));

  std::vector<int> received;
  while (const std::vector<int>* slot = channel.receive()) {
    ASSERT_EQ(slot->size(), 1u);
    received.push_back(slot->front());
    // The slot being read is not free: sent never runs more than the slots ahead.
    EXPECT_LE(sent.load() - static_cast<int>(received.size()), static_cast<int>(kSlots) - 1);
  }
  sender.join();
  ASSERT_EQ(received.size(), 1000u);
  for (int v = 0; v < 1000; ++v) ASSERT_EQ(received[v], v);
  EXPECT_EQ(channel.receive(), nullptr);
}

TEST(BoundedChannel, SlotsKeepTheirStorageWhenTheyComeBack) {
  Channel channel;
  std::vector<const int*> storage;
  channel.forEachSlot([&](std::vector<int>& slot) {
    slot.reserve(64);
    storage.push_back(slot.data());
  });
  std::thread sender([&] {
    for (int round = 0; round < 20; ++round) {
      std::vector<int>* slot = channel.acquire();
      slot->clear();
      slot->resize(64, round);
      channel.send();
    }
    channel.close();
  });
  while (const std::vector<int>* slot = channel.receive()) {
    EXPECT_NE(std::find(storage.begin(), storage.end(), slot->data()), storage.end());
  }
  sender.join();
}

TEST(BoundedChannel, StoppingTheReceiverReleasesAWaitingSender) {
  Channel channel;
  std::atomic<bool> senderDone{false};
  bool accepted = true;
  std::thread sender([&] {
    accepted = sendAll(channel, 0, 100);
    senderDone.store(true);
  });
  ASSERT_NE(channel.receive(), nullptr);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(senderDone.load());  // waiting for a free slot
  channel.stopReceiving();
  sender.join();
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(channel.receivingStopped());
  EXPECT_EQ(channel.receive(), nullptr);
  EXPECT_EQ(channel.acquire(), nullptr);
}

TEST(BoundedChannel, ClosingDropsASlotAcquiredAndNotSent) {
  Channel channel;
  ASSERT_TRUE(sendAll(channel, 7, 8));
  std::vector<int>* unsent = channel.acquire();
  ASSERT_NE(unsent, nullptr);
  unsent->assign(1, 8);
  channel.close();
  const std::vector<int>* first = channel.receive();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->front(), 7);
  EXPECT_EQ(channel.receive(), nullptr);
}

}  // namespace
}  // namespace orvel::base
