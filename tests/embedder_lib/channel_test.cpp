/*
 * Tests the channel from make_channel: a copyable Sender and a single receiver. recv yields the
 * queued values in order, then nullopt once every Sender is destroyed and the queue is empty.
 * After the receiver is destroyed, send returns false and drops its value.
 */
#include "embedder_lib/channel.h"

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavo_embedder_lib {
namespace {

TEST(Channel, ClosesOnceEverySenderIsGoneAndTheQueueIsDrained) {
  auto [sender, receiver] = make_channel<int>();
  {
    // A copy counts as one more sender that keeps the channel open.
    Sender<int> second = sender;
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(second.send(2));
    { auto gone = std::move(sender); }
    // The original sender was moved into the inner scope and destroyed there; the copy can still
    // send.
    EXPECT_TRUE(second.send(3));
  }
  EXPECT_EQ(receiver.recv(), 1);
  EXPECT_EQ(receiver.recv(), 2);
  EXPECT_EQ(receiver.recv(), 3);
  // Returns nullopt here instead of blocking, since the queue is drained and no sender is left.
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

// weak_ptrs show when the channel gives up its shared_ptr values.
TEST(Channel, SendAfterTheReceiverIsGoneDropsTheValue) {
  auto weak = std::weak_ptr<int>();
  auto channel = make_channel<std::shared_ptr<int>>();
  Sender<std::shared_ptr<int>> sender = std::move(channel.first);
  auto queued = std::make_shared<int>(1);
  std::weak_ptr<int> queued_weak = queued;
  ASSERT_TRUE(sender.send(std::move(queued)));
  { auto receiver = std::move(channel.second); }
  // The value still queued is released along with the receiver.
  EXPECT_TRUE(queued_weak.expired()) << "the receiver's queue is released with it";
  auto late = std::make_shared<int>(2);
  weak = late;
  // send returns false, and the value moved into it is destroyed, not kept.
  EXPECT_FALSE(sender.send(std::move(late)));
  EXPECT_TRUE(weak.expired());
}

TEST(Channel, ManySendersOnThreadsEveryValueArrivesOnce) {
  auto [sender, receiver] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own copy of the sender. t*1000+i is unique because i stays below 1000.
    threads.emplace_back([tx = sender, t] {
      for (int i = 0; i < 500; ++i) tx.send(t * 1000 + i);
    });
  }
  { auto own = std::move(sender); }
  // The main sender was destroyed just above, so recv ends only after every thread's copy is gone.
  std::multiset<int> seen;
  while (auto v = receiver.recv()) seen.insert(*v);
  // Joined after the drain: recv already waited for all senders, so every value sent is in seen.
  for (auto& th : threads) th.join();
  ASSERT_EQ(seen.size(), 2000u);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen.count(t * 1000 + i), 1u);
  }
}

}  // namespace
}  // namespace tavo_embedder_lib
