#pragma once
// Stop conditions of the listeners. A StopNotification is latched: once raised it stays raised,
// and a waiter that starts after the raise is woken at once. A start-up listener's one-shot stop
// is a notification whose only raiser is its StopSender: sending, or dropping the sender unsent.
#include <functional>
#include <memory>
#include <optional>

namespace tavo_embedderd::http {

class StopNotification {
 public:
  StopNotification();

  // Raises the notification (only the first call has an effect) and wakes every waiter.
  void raise() const;
  bool raised() const;
  // Calls `waiter` once: on the raising thread, or at once on this thread when already raised.
  void on_raise(std::function<void()> waiter) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class StopSender {
 public:
  explicit StopSender(StopNotification target) : target_(std::move(target)) {}
  StopSender(StopSender&& other) noexcept : target_(std::move(other.target_)) { other.target_.reset(); }
  StopSender& operator=(StopSender&&) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  // Dropping the sender unsent stops the receiver as well.
  ~StopSender();

  void send();

 private:
  std::optional<StopNotification> target_;
};

struct StartupStop {
  StopSender sender;
  StopNotification receiver;
};

// The one-shot stop signal of one start-up listener.
StartupStop make_startup_stop();

}  // namespace tavo_embedderd::http
