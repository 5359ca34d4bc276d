#pragma once
// A bounded many-sender, one-receiver queue over a fixed ring of slots (each slot carries a
// sequence number that says whether it is free or holds a message, so senders only race on
// claiming the next position and never take a lock). The receiver sleeps on a condition
// variable when the ring is empty; senders wake it only while it sleeps. The queue closes for
// the receiver when the last Sender is gone, and for senders when the Receiver is gone.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace tavolib_core::logger {

enum class SendResult { Sent, Full, Closed };

template <typename T>
class Channel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> create(std::size_t capacity);

 private:
  // One cache line each (a message fits), so senders filling neighbouring slots do not share a
  // line.
  struct alignas(64) Slot {
    std::atomic<std::size_t> seq;  // == position: free for it; == position + 1: holds its message
    alignas(T) unsigned char storage[sizeof(T)];
    T* item() { return std::launder(reinterpret_cast<T*>(storage)); }
  };

  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap), slots(new Slot[capacity]) {
      for (std::size_t i = 0; i < capacity; ++i) slots[i].seq.store(i, std::memory_order_relaxed);
    }
    ~State() {
      T discard_buffer;
      while (pop(discard_buffer)) {
      }
    }

    // Claims the next free position and stores `msg` in it; Full leaves `msg` untouched.
    SendResult push(T& msg) {
      std::size_t pos = enqueue_pos.load(std::memory_order_relaxed);
      Slot* slot;
      for (;;) {
        slot = &slots[pos % capacity];
        const std::size_t seq = slot->seq.load(std::memory_order_acquire);
        const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
        if (diff == 0) {
          if (enqueue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
          return SendResult::Full;
        } else {
          pos = enqueue_pos.load(std::memory_order_relaxed);
        }
      }
      ::new (slot->storage) T(std::move(msg));
      slot->seq.store(pos + 1, std::memory_order_seq_cst);
      if (receiver_waiting.load(std::memory_order_seq_cst)) {
        { std::lock_guard lock(mu); }
        readable.notify_one();
      }
      return SendResult::Sent;
    }

    // Receiver only.
    bool published() const {
      const std::size_t pos = dequeue_pos.load(std::memory_order_relaxed);
      return slots[pos % capacity].seq.load(std::memory_order_seq_cst) == pos + 1;
    }
    bool pop(T& out) {
      const std::size_t pos = dequeue_pos.load(std::memory_order_relaxed);
      Slot& slot = slots[pos % capacity];
      if (slot.seq.load(std::memory_order_acquire) != pos + 1) return false;
      out = std::move(*slot.item());
      slot.item()->~T();
      slot.seq.store(pos + capacity, std::memory_order_release);
      dequeue_pos.store(pos + 1, std::memory_order_release);
      return true;
    }

    std::size_t pending() const {
      const std::size_t in = enqueue_pos.load(std::memory_order_acquire);
      const std::size_t out = dequeue_pos.load(std::memory_order_acquire);
      return in > out ? in - out : 0;
    }

    const std::size_t capacity;
    const std::unique_ptr<Slot[]> slots;
    alignas(64) std::atomic<std::size_t> enqueue_pos{0};
    alignas(64) std::atomic<std::size_t> dequeue_pos{0};
    alignas(64) std::atomic<bool> receiver_waiting{false};
    std::atomic<bool> receiver_alive{true};
    std::atomic<std::size_t> senders{1};
    std::atomic<std::size_t> blocked_senders{0};
    std::mutex mu;                     // only for sleeping and waking
    std::condition_variable readable;  // the receiver sleeps on it
    std::condition_variable writable;  // blocking senders sleep on it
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
      // The receiver wakes blocked senders once the ring is half empty; the time-out covers a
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
