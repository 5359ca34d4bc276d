#pragma once
// A bounded many-sender, one-receiver queue.
//
// Each thread stripe (stripes.h) has its own lane: a chain of fixed-size segments that only the
// stripe's senders append to, under the lane's own lock, so senders on different stripes share no
// cache line on the way in. Every message carries the monotonic time at which it was queued, and
// the receiver always takes the oldest message at the head of a lane. So a message queued after
// another one that its thread could see (a line logged after a hand-off from another thread) is
// received after it, as through a single queue; a thread's own messages keep their order.
//
// The bound is kept with credits: the queue starts with `capacity` of them, a message takes one,
// and the receiver gives it back when it takes the message. A lane takes credits from the shared
// pool a few at a time and, once the pool is empty, takes what other lanes hold, so a single
// sender can still fill the whole queue.
//
// The receiver sleeps on a condition variable when every lane is empty; senders wake it only
// while it sleeps. The queue closes for the receiver when the last Sender is gone, and for
// senders when the Receiver is gone.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "core/logger/adaptive_mutex.h"
#include "core/logger/stripes.h"

namespace tavolib_core::logger {

enum class SendResult { Sent, Full, Closed };

template <typename T>
class Channel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> create(std::size_t capacity);

 private:
  static constexpr std::size_t kLanes = kStripes;
  static_assert(kLanes <= 32, "lane masks are 32 bits");
  static constexpr std::size_t kSegmentSlots = 256;
  static constexpr std::size_t kMaxCreditsPerTake = 64;
  static constexpr std::size_t kMaxSpareSegments = 64;

  // One cache line each (a message fits), so the receiver reading a slot does not share a line
  // with the sender filling the next one.
  struct alignas(64) Slot {
    std::atomic<std::int64_t> stamp{0};  // 0: empty; otherwise holds a message queued at this time
    alignas(T) unsigned char storage[sizeof(T)];
    T* item() { return std::launder(reinterpret_cast<T*>(storage)); }
  };
  struct Segment {
    Slot slots[kSegmentSlots];
    std::atomic<Segment*> next{nullptr};  // set by the sender before it fills the next segment
  };

  // The senders' end of a lane; everything but `pushed` only under `mu`.
  struct alignas(kCacheLine) LaneIn {
    AdaptiveMutex mu;
    Segment* tail = nullptr;
    std::size_t tail_index = 0;
    std::size_t credits = 0;
    std::atomic<std::uint64_t> pushed{0};
  };
  // The receiver's end of a lane.
  struct alignas(kCacheLine) LaneOut {
    Segment* head = nullptr;
    std::size_t head_index = 0;
    std::atomic<std::uint64_t> popped{0};
  };

  // Never 0, and never earlier than a stamp that this thread could have seen.
  static std::int64_t now_stamp() {
    const std::int64_t ns = std::chrono::steady_clock::now().time_since_epoch().count();
    return ns > 0 ? ns : 1;
  }
  static constexpr std::uint32_t bit(std::size_t lane) { return std::uint32_t{1} << lane; }

  struct State {
    explicit State(std::size_t cap)
        : capacity(cap == 0 ? 1 : cap),
          credits_per_take(std::clamp<std::size_t>(capacity / (kLanes * 64), 1, kMaxCreditsPerTake)),
          free_credits(capacity) {
      for (std::size_t j = 0; j < kLanes; ++j) {
        Segment* segment = new Segment;
        in[j].tail = segment;
        out[j].head = segment;
      }
      spare.reserve(kMaxSpareSegments);
    }
    ~State() {
      T discard;
      while (pop(discard)) {
      }
      for (LaneOut& lane : out) {
        for (Segment* s = lane.head; s != nullptr;) delete std::exchange(s, s->next.load());
      }
      for (Segment* s : spare) delete s;
    }

    // Queues `msg` in this thread's lane; Full (no credit, or no memory for a segment) leaves
    // `msg` untouched.
    SendResult push(T& msg) {
      const std::size_t j = thread_stripe() % kLanes;
      LaneIn& lane = in[j];
      {
        std::lock_guard lock(lane.mu);
        if (lane.credits == 0 && !take_credits(j)) return SendResult::Full;
        if (lane.tail_index == kSegmentSlots) {
          Segment* next = take_segment();
          if (next == nullptr) return SendResult::Full;
          lane.tail->next.store(next, std::memory_order_release);
          lane.tail = next;
          lane.tail_index = 0;
        }
        if (lane.pushed.load(std::memory_order_relaxed) == 0) {
          active.fetch_or(bit(j), std::memory_order_seq_cst);
        }
        Slot& slot = lane.tail->slots[lane.tail_index++];
        ::new (slot.storage) T(std::move(msg));
        if (--lane.credits == 0) holders.fetch_and(~bit(j), std::memory_order_relaxed);
        lane.pushed.store(lane.pushed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        // Taken under the lock, so stamps rise along the lane.
        slot.stamp.store(now_stamp(), std::memory_order_seq_cst);
      }
      if (receiver_waiting.load(std::memory_order_seq_cst)) {
        { std::lock_guard lock(mu); }
        readable.notify_one();
      }
      return SendResult::Sent;
    }

    // Receiver only: whether a message is ready.
    bool published() { return look() != 0; }

    // Receiver only: takes the oldest message at a lane head.
    bool pop(T& result) {
      std::uint32_t ready = look();
      if (ready == 0) return false;
      auto best = static_cast<std::size_t>(std::countr_zero(ready));
      for (ready &= ready - 1; ready != 0; ready &= ready - 1) {
        const auto j = static_cast<std::size_t>(std::countr_zero(ready));
        if (seen[j] < seen[best]) best = j;
      }
      LaneOut& lane = out[best];
      Slot& slot = lane.head->slots[lane.head_index];
      result = std::move(*slot.item());
      slot.item()->~T();
      slot.stamp.store(0, std::memory_order_relaxed);
      ++lane.head_index;
      seen[best] = 0;
      lane.popped.store(lane.popped.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      free_credits.fetch_add(1, std::memory_order_relaxed);
      return true;
    }

    std::size_t pending() const {
      std::uint64_t popped = 0, pushed = 0;
      for (const LaneOut& lane : out) popped += lane.popped.load(std::memory_order_acquire);
      for (const LaneIn& lane : in) pushed += lane.pushed.load(std::memory_order_acquire);
      return pushed > popped ? static_cast<std::size_t>(pushed - popped) : 0;
    }

    const std::size_t capacity;
    const std::size_t credits_per_take;
    std::array<LaneIn, kLanes> in;
    std::array<LaneOut, kLanes> out;
    // Receiver only: the stamp of each lane's head message once read, until it is taken; 0: not
    // read yet.
    alignas(kCacheLine) std::array<std::int64_t, kLanes> seen{};
    std::atomic<std::uint32_t> active{0};  // lanes that have had a message
    alignas(kCacheLine) std::atomic<std::size_t> free_credits;
    alignas(kCacheLine) std::atomic<std::uint32_t> holders{0};  // lanes holding credits
    alignas(kCacheLine) std::atomic<bool> receiver_waiting{false};
    std::atomic<bool> receiver_alive{true};
    std::atomic<std::size_t> senders{1};
    std::atomic<std::size_t> blocked_senders{0};
    std::mutex mu;                     // only for sleeping and waking
    std::condition_variable readable;  // the receiver sleeps on it
    std::condition_variable writable;  // blocking senders sleep on it
    std::mutex spare_mu;
    std::vector<Segment*> spare;  // emptied segments kept for reuse

   private:
    // Receiver only: reads the heads not read yet, again and again until a round finds nothing
    // new, and returns the lanes whose head is read. A message queued before one found in a
    // round was visible when that one was read, so the next round finds it; when `pop` takes
    // the oldest head, nothing queued before it is left behind.
    std::uint32_t look() {
      std::uint32_t ready = 0;
      for (bool found = true; found;) {
        found = false;
        for (std::uint32_t lanes = active.load(std::memory_order_seq_cst); lanes != 0; lanes &= lanes - 1) {
          const auto j = static_cast<std::size_t>(std::countr_zero(lanes));
          if (seen[j] != 0) {
            ready |= bit(j);
            continue;
          }
          LaneOut& lane = out[j];
          if (lane.head_index == kSegmentSlots) {
            Segment* next = lane.head->next.load(std::memory_order_acquire);
            if (next == nullptr) continue;
            give_segment(std::exchange(lane.head, next));
            lane.head_index = 0;
          }
          seen[j] = lane.head->slots[lane.head_index].stamp.load(std::memory_order_seq_cst);
          if (seen[j] != 0) {
            ready |= bit(j);
            found = true;
          }
        }
      }
      return ready;
    }

    // Under lane `j`'s lock, with its credits spent: refills them from the pool, or else from
    // another lane. False when no credit is to be had: the queue is full.
    bool take_credits(std::size_t j) {
      LaneIn& lane = in[j];
      std::size_t available = free_credits.load(std::memory_order_relaxed);
      while (available > 0) {
        const std::size_t want = std::min(available, credits_per_take);
        if (free_credits.compare_exchange_weak(available, available - want, std::memory_order_relaxed)) {
          lane.credits = want;
          holders.fetch_or(bit(j), std::memory_order_relaxed);
          return true;
        }
      }
      for (std::uint32_t others = holders.load(std::memory_order_relaxed) & ~bit(j); others != 0;
           others &= others - 1) {
        const auto k = static_cast<std::size_t>(std::countr_zero(others));
        LaneIn& other = in[k];
        if (!other.mu.try_lock()) continue;  // its senders are spending them now
        const std::size_t got = std::exchange(other.credits, 0);
        if (got > 0) holders.fetch_and(~bit(k), std::memory_order_relaxed);
        other.mu.unlock();
        if (got > 0) {
          lane.credits = got;
          holders.fetch_or(bit(j), std::memory_order_relaxed);
          return true;
        }
      }
      return false;
    }

    Segment* take_segment() {
      {
        std::lock_guard lock(spare_mu);
        if (!spare.empty()) {
          Segment* segment = spare.back();
          spare.pop_back();
          return segment;
        }
      }
      return new (std::nothrow) Segment;
    }
    // Receiver only: `segment` is emptied and no sender touches it any more.
    void give_segment(Segment* segment) {
      segment->next.store(nullptr, std::memory_order_relaxed);
      {
        std::lock_guard lock(spare_mu);
        if (spare.size() < kMaxSpareSegments) {
          spare.push_back(segment);
          return;
        }
      }
      delete segment;
    }
  };
};

template <typename T>
class Channel<T>::Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_ && state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      { std::lock_guard lock(state_->mu); }
      state_->readable.notify_all();
    }
  }

  // Queues `msg` unless the queue is full or the receiver is gone; `msg` is untouched then.
  SendResult try_send(T& msg) {
    if (!state_->receiver_alive.load(std::memory_order_acquire)) return SendResult::Closed;
    return state_->push(msg);
  }

  // Waits for room; fails only when the receiver is gone.
  SendResult send(T& msg) {
    for (;;) {
      const SendResult result = try_send(msg);
      if (result != SendResult::Full) return result;
      std::unique_lock lock(state_->mu);
      state_->blocked_senders.fetch_add(1, std::memory_order_seq_cst);
      // The receiver wakes blocked senders once the queue is half empty; the time-out covers a
      // wake-up that raced with this sender's arrival.
      state_->writable.wait_for(lock, std::chrono::milliseconds(10), [&] {
        return !state_->receiver_alive.load(std::memory_order_acquire) ||
               state_->pending() < state_->capacity;
      });
      state_->blocked_senders.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // Messages queued and not yet handed to the receiver.
  std::size_t pending() const { return state_->pending(); }

 private:
  friend class Channel;
  explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

template <typename T>
class Channel<T>::Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    state_->receiver_alive.store(false, std::memory_order_seq_cst);
    T discard;
    while (state_->pop(discard)) discard = T{};  // releases what they hold (acknowledgements)
    { std::lock_guard lock(state_->mu); }
    state_->writable.notify_all();
  }

  enum class Status { Message, Timeout, Empty, Closed };

  // Waits until `deadline` for the next message.
  Status recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    for (;;) {
      if (take(out)) return Status::Message;
      if (state_->senders.load(std::memory_order_acquire) == 0) {
        return take(out) ? Status::Message : Status::Closed;
      }
      // Under steady traffic the next message is usually microseconds away: look again for a
      // short while before sleeping, so senders rarely pay for a wake-up.
      bool arrived = false;
      for (int spin = 0; spin < kSpinsBeforeSleep && !arrived; ++spin) {
        pause();
        arrived = state_->published();
      }
      if (arrived) continue;
      std::unique_lock lock(state_->mu);
      state_->receiver_waiting.store(true, std::memory_order_seq_cst);
      const bool woke = state_->readable.wait_until(lock, deadline, [&] {
        return state_->published() || state_->senders.load(std::memory_order_acquire) == 0;
      });
      state_->receiver_waiting.store(false, std::memory_order_relaxed);
      lock.unlock();
      if (!woke) return take(out) ? Status::Message : Status::Timeout;
    }
  }

  // The next message without waiting: Message, or Empty when nothing is queued.
  Status try_recv(std::optional<T>& out) { return take(out) ? Status::Message : Status::Empty; }

 private:
  friend class Channel;
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static constexpr int kSpinsBeforeSleep = 2000;
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  bool take(std::optional<T>& out) {
    if (!out) out.emplace();
    if (!state_->pop(*out)) {
      out.reset();
      return false;
    }
    if (state_->blocked_senders.load(std::memory_order_seq_cst) > 0 &&
        state_->pending() <= state_->capacity / 2) {
      { std::lock_guard lock(state_->mu); }
      state_->writable.notify_all();
    }
    return true;
  }

  std::shared_ptr<State> state_;
};

template <typename T>
std::pair<typename Channel<T>::Sender, typename Channel<T>::Receiver> Channel<T>::create(
    std::size_t capacity) {
  auto state = std::make_shared<State>(capacity);
  return {Sender(state), Receiver(state)};
}

}  // namespace tavolib_core::logger
