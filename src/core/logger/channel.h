#pragma once
// A bounded many-sender, one-receiver queue. It closes for the receiver when the last Sender is
// gone, and for senders when the Receiver is gone. The receiver takes queued messages in
// batches, so senders meet it on the lock once per batch rather than once per message; a taken
// batch still counts against the capacity until each message is handed out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::mutex mu;
    std::condition_variable readable;  // receiver waits
    std::condition_variable writable;  // blocking senders wait
    std::deque<T> items;               // guarded by mu
    bool receiver_waiting = false;     // guarded by mu
    bool receiver_alive = true;        // guarded by mu
    std::atomic<std::size_t> pending{0};  // queued plus taken-but-not-handed-out
    std::atomic<std::size_t> senders{1};
    std::atomic<std::size_t> blocked_senders{0};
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
      std::lock_guard lock(state_->mu);
      state_->readable.notify_all();
    }
  }

  // Queues `msg` unless the queue is full or the receiver is gone; `msg` is untouched then.
  SendResult try_send(T& msg) {
    std::unique_lock lock(state_->mu);
    if (!state_->receiver_alive) return SendResult::Closed;
    if (state_->pending.load(std::memory_order_acquire) >= state_->capacity) return SendResult::Full;
    push_locked(msg, lock);
    return SendResult::Sent;
  }

  // Messages queued and not yet handed to the receiver.
  std::size_t pending() const { return state_->pending.load(std::memory_order_acquire); }

  // Waits for room; fails only when the receiver is gone.
  SendResult send(T& msg) {
    std::unique_lock lock(state_->mu);
    state_->blocked_senders.fetch_add(1, std::memory_order_seq_cst);
    state_->writable.wait(lock, [&] {
      return !state_->receiver_alive ||
             state_->pending.load(std::memory_order_seq_cst) < state_->capacity;
    });
    state_->blocked_senders.fetch_sub(1, std::memory_order_relaxed);
    if (!state_->receiver_alive) return SendResult::Closed;
    push_locked(msg, lock);
    return SendResult::Sent;
  }

 private:
  friend class Channel;
  explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void push_locked(T& msg, std::unique_lock<std::mutex>& lock) {
    state_->items.push_back(std::move(msg));
    state_->pending.fetch_add(1, std::memory_order_relaxed);
    const bool wake = state_->receiver_waiting;
    lock.unlock();
    if (wake) state_->readable.notify_one();
  }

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
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
    state_->items.clear();
    state_->writable.notify_all();
  }

  enum class Status { Message, Timeout, Empty, Closed };

  // Waits until `deadline` for the next message.
  Status recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    if (take(out)) return Status::Message;
    std::unique_lock lock(state_->mu);
    state_->receiver_waiting = true;
    const bool ready = state_->readable.wait_until(lock, deadline, [&] {
      return !state_->items.empty() || state_->senders.load(std::memory_order_acquire) == 0;
    });
    state_->receiver_waiting = false;
    if (!ready) return Status::Timeout;
    if (state_->items.empty()) return Status::Closed;
    batch_.swap(state_->items);
    lock.unlock();
    take(out);
    return Status::Message;
  }

  // The next message without waiting: Message, or Empty when nothing is queued.
  Status try_recv(std::optional<T>& out) {
    if (take(out)) return Status::Message;
    std::unique_lock lock(state_->mu);
    if (state_->items.empty()) return Status::Empty;
    batch_.swap(state_->items);
    lock.unlock();
    take(out);
    return Status::Message;
  }

 private:
  friend class Channel;
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool take(std::optional<T>& out) {
    if (batch_.empty()) return false;
    out.emplace(std::move(batch_.front()));
    batch_.pop_front();
    state_->pending.fetch_sub(1, std::memory_order_seq_cst);
    if (state_->blocked_senders.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard lock(state_->mu);
      state_->writable.notify_all();
    }
    return true;
  }

  std::shared_ptr<State> state_;
  std::deque<T> batch_;  // taken from the queue, handed out one by one
};

template <typename T>
std::pair<typename Channel<T>::Sender, typename Channel<T>::Receiver> Channel<T>::create(
    std::size_t capacity) {
  auto state = std::make_shared<State>(capacity);
  return {Sender(state), Receiver(state)};
}

}  // namespace tavolib_core::logger
