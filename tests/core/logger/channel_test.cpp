#include "core/logger/channel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavolib_core::logger {
namespace {

using namespace std::chrono;
using IntChannel = Channel<int>;

// Takes one message, waiting up to a few seconds for it.
std::optional<int> receive(IntChannel::Receiver& rx) {
  std::optional<int> msg;
  const auto status = rx.recv_until(steady_clock::now() + seconds(5), msg);
  if (status != IntChannel::Receiver::Status::Message) return std::nullopt;
  return msg;
}

// One thread queues a message first, so its stripe holds credits that the filling thread has to
// take over to reach the whole capacity.
TEST(Channel, OneSenderFillsExactlyTheCapacity) {
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{2}, std::size_t{16}, std::size_t{1000},
                                     std::size_t{100000}}) {
    auto [tx, rx] = IntChannel::create(capacity);
    std::thread([&tx = tx] {
      int first = -1;
      ASSERT_EQ(tx.try_send(first), SendResult::Sent);
    }).join();

    std::size_t accepted = 0;
    for (int i = 0;; ++i) {
      int msg = i;
      const SendResult result = tx.try_send(msg);
      if (result != SendResult::Sent) {
        EXPECT_EQ(result, SendResult::Full);
        EXPECT_EQ(msg, i);  // a refused message is left as it was
        break;
      }
      ++accepted;
    }
    EXPECT_EQ(accepted, capacity - 1) << "capacity " << capacity;
    EXPECT_EQ(tx.pending(), capacity);

    // Taking one message makes room for exactly one more.
    EXPECT_EQ(receive(rx), -1);
    int more = 1'000'000;
    EXPECT_EQ(tx.try_send(more), SendResult::Sent);
    int refused = 1'000'001;
    EXPECT_EQ(tx.try_send(refused), SendResult::Full);

    for (std::size_t i = 0; i < accepted; ++i) ASSERT_EQ(receive(rx), static_cast<int>(i));
    EXPECT_EQ(receive(rx), 1'000'000);
    EXPECT_EQ(tx.pending(), 0u);
  }
}

// Two threads take turns: each message is queued after its thread saw the previous one queued,
// so they must come out in exactly that order, while the receiver takes them as they come.
TEST(Channel, MessagesComeOutInTheOrderThreadsQueuedThemIn) {
  constexpr int kMessages = 20000;
  auto [tx, rx] = IntChannel::create(100000);
  std::atomic<int> turn{0};
  auto player = [&](int parity) {
    return [&, parity, sender = tx]() mutable {
      for (int i = parity; i < kMessages; i += 2) {
        while (turn.load(std::memory_order_acquire) != i) std::this_thread::yield();
        int msg = i;
        ASSERT_EQ(sender.try_send(msg), SendResult::Sent);
        turn.store(i + 1, std::memory_order_release);
      }
    };
  };
  std::thread even(player(0)), odd(player(1));
  { auto drop = std::move(tx); }
  std::vector<int> received;
  for (std::optional<int> msg = receive(rx); msg; msg = receive(rx)) received.push_back(*msg);
  even.join();
  odd.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(received[i], i) << "at " << i;
}

// Many threads through a small queue while the receiver takes messages as they come: every
// accepted message arrives once, each thread's in its own order, across many segments; with more
// threads than stripes, threads share lanes and take credits from each other.
TEST(Channel, ConcurrentSendersLoseNothingAndKeepTheirOwnOrder) {
  struct Case {
    int threads;
    std::size_t capacity;
    bool wait;  // send (wait for room) or try_send (drop when full)
  };
  for (const Case c : {Case{8, 300, true}, Case{40, 50, true}, Case{40, 50, false}}) {
    constexpr int kPerThread = 5000;
    auto [tx, rx] = IntChannel::create(c.capacity);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t, sender = tx]() mutable {
        for (int i = 0; i < kPerThread; ++i) {
          int msg = t * kPerThread + i;
          const SendResult result = c.wait ? sender.send(msg) : sender.try_send(msg);
          ASSERT_NE(result, SendResult::Closed);
          if (result == SendResult::Sent) ++accepted;
        }
      });
    }
    { auto drop = std::move(tx); }
    std::vector<int> last(c.threads, -1);
    int received = 0;
    for (std::optional<int> msg = receive(rx); msg; msg = receive(rx)) {
      const int t = *msg / kPerThread;
      ASSERT_GT(*msg % kPerThread, last[t]) << "thread " << t;
      if (c.wait) ASSERT_EQ(*msg % kPerThread, last[t] + 1) << "thread " << t;
      last[t] = *msg % kPerThread;
      ++received;
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(received, accepted.load()) << c.threads << " threads";
    if (c.wait) EXPECT_EQ(received, c.threads * kPerThread);
  }
}

TEST(Channel, EitherEndGoingClosesTheOtherAndReleasesWhatIsQueued) {
  auto payload = std::make_shared<int>(7);
  {
    auto [tx, rx] = Channel<std::shared_ptr<int>>::create(1000);
    for (int i = 0; i < 600; ++i) {  // more than one segment
      auto msg = payload;
      ASSERT_EQ(tx.try_send(msg), SendResult::Sent);
    }
    { auto gone = std::move(rx); }
    auto late = payload;
    EXPECT_EQ(tx.try_send(late), SendResult::Closed);
    EXPECT_EQ(tx.send(late), SendResult::Closed);
  }
  EXPECT_EQ(payload.use_count(), 1);

  {
    auto [tx, rx] = Channel<std::shared_ptr<int>>::create(1000);
    for (int i = 0; i < 300; ++i) {
      auto msg = payload;
      ASSERT_EQ(tx.try_send(msg), SendResult::Sent);
    }
    { auto gone = std::move(tx); }
    std::optional<std::shared_ptr<int>> msg;
    int taken = 0;
    while (rx.recv_until(steady_clock::now() + seconds(5), msg) ==
           Channel<std::shared_ptr<int>>::Receiver::Status::Message) {
      ++taken;
    }
    EXPECT_EQ(taken, 300);
    EXPECT_EQ(rx.try_recv(msg), Channel<std::shared_ptr<int>>::Receiver::Status::Empty);
  }
  EXPECT_EQ(payload.use_count(), 1);
}

}  // namespace
}  // namespace tavolib_core::logger
