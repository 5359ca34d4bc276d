/*
 * A shared, mutex-guarded State latches the raise and holds the waiters registered before it.
 * StopSender raises its target once, on send, on move-assignment over it or on destruction.
 */
#include "embedderd/http/stop.h"

#include <mutex>
#include <vector>

namespace tavo_embedderd::http {

struct StopNotification::State {
  std::mutex mutex;
  bool raised = false;
  std::vector<std::function<void()>> waiters;
};

StopNotification::StopNotification() : state_(std::make_shared<State>()) {}

void StopNotification::raise() const {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->raised) return;
    state_->raised = true;
    // Waiters are taken out under the lock and called after it, so a waiter that calls raise or
    // on_raise does not deadlock on the mutex.
    waiters.swap(state_->waiters);
  }
  for (auto& waiter : waiters) waiter();
}

bool StopNotification::raised() const {
  std::lock_guard lock(state_->mutex);
  return state_->raised;
}

void StopNotification::on_raise(std::function<void()> waiter) const {
  {
    std::lock_guard lock(state_->mutex);
    // The check and the push share one lock, so a concurrent raise either takes this waiter or has
    // already set `raised`.
    if (!state_->raised) {
      state_->waiters.push_back(std::move(waiter));
      return;
    }
  }
  waiter();
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    // The target being replaced is raised first, as if its sender were dropped.
    send();
    target_ = std::move(other.target_);
    other.target_.reset();
  }
  return *this;
}

StopSender::~StopSender() { send(); }

void StopSender::send() {
  if (target_) {
    target_->raise();
    // Reset so send acts once and the destructor raises nothing more.
    target_.reset();
  }
}

StartupStop make_startup_stop() {
  StopNotification notification;
  // The sender and the receiver share one State.
  return StartupStop{StopSender(notification), notification};
}

}  // namespace tavo_embedderd::http
