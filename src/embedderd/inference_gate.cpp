#include "embedderd/inference_gate.h"

#include <algorithm>

namespace tavo_embedderd {

InferenceGate::InferenceGate(std::size_t models, std::size_t places, Post post)
    : post_(std::move(post)),
      free_places_(std::max<std::size_t>(places, 1)),
      busy_(models, false),
      waiting_(models) {}

InferenceGate::~InferenceGate() {
  std::vector<Queue> waiting;
  Queue ready;
  {
    // A cancel running meanwhile finds nothing left to take out.
    std::lock_guard lock(mutex_);
    waiting.swap(waiting_);
    ready.swap(ready_);
    queued_.clear();
  }
  // The calls go here, outside the lock; each registration waits for a cancel still running it.
}

std::size_t InferenceGate::places_for(unsigned workers) {
  return workers > 1 ? workers - 1 : 1;
}

void InferenceGate::cut_at(std::chrono::steady_clock::time_point when) {
  const auto at = when.time_since_epoch().count();
  auto current = cut_at_.load(std::memory_order_relaxed);
  while (at < current && !cut_at_.compare_exchange_weak(current, at, std::memory_order_relaxed)) {
  }
}

bool InferenceGate::cut() const {
  return std::chrono::steady_clock::now().time_since_epoch().count() >= cut_at_.load(std::memory_order_relaxed);
}

void InferenceGate::enter(std::size_t key, CancelToken cancel, Job job) {
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  // Registered before the call is queued, outside the lock (a token cancelled already calls
  // back at once): a cancel before the lock below is seen there, one after finds the call queued.
  auto withdraw = cancel.on_cancel([this, id] { this->withdraw(id); });
  Queue entry;
  entry.push_back(Waiter{id, key, false, std::move(cancel), std::move(withdraw), std::move(job)});
  Queue granted;
  {
    std::lock_guard lock(mutex_);
    if (!entry.front().cancel.cancelled()) {
      const auto at = entry.begin();
      queued_.emplace(id, at);
      if (busy_[key]) {
        waiting_[key].splice(waiting_[key].end(), entry, at);
      } else {
        busy_[key] = true;
        at->holds_model = true;
        ready_.splice(ready_.end(), entry, at);
        granted = grant();
      }
    }
  }
  start(std::move(granted));
  // A call cancelled before it was queued goes here, with `entry`.
}

void InferenceGate::leave(std::size_t key) {
  Queue granted;
  {
    std::lock_guard lock(mutex_);
    ++free_places_;
    pass_on(key);
    granted = grant();
  }
  start(std::move(granted));
}

void InferenceGate::withdraw(std::uint64_t id) {
  Queue gone;
  Queue granted;
  {
    std::lock_guard lock(mutex_);
    const auto found = queued_.find(id);
    if (found == queued_.end()) return;  // granted already, or the gate is going
    const auto at = found->second;
    queued_.erase(found);
    const std::size_t key = at->key;
    if (at->holds_model) {
      gone.splice(gone.end(), ready_, at);
      pass_on(key);
      granted = grant();
    } else {
      gone.splice(gone.end(), waiting_[key], at);
    }
  }
  start(std::move(granted));
  // The job, its reply sink and what that holds go here, outside the lock. So does the
  // registration that called this, which may be destroyed from inside its own callback.
}

void InferenceGate::pass_on(std::size_t key) {
  Queue& queue = waiting_[key];
  if (queue.empty()) {
    busy_[key] = false;
    return;
  }
  // The model passes straight to its next caller, which now waits for a place.
  queue.front().holds_model = true;
  ready_.splice(ready_.end(), queue, queue.begin());
}

InferenceGate::Queue InferenceGate::grant() {
  Queue granted;
  while (free_places_ > 0 && !ready_.empty()) {
    --free_places_;
    queued_.erase(ready_.front().id);
    granted.splice(granted.end(), ready_, ready_.begin());
  }
  return granted;
}

void InferenceGate::start(Queue granted) {
  for (Waiter& waiter : granted) {
    // The ticket travels with the job, so a job that is dropped unrun still gives back its
    // model and place.
    post_([this, ticket = Ticket(this, waiter.key), waiter = std::move(waiter)]() mutable {
      // The call has left the queue: from here on only what it registers itself hears of a
      // cancel. Dropped before the job runs, so the job never races the gate's callback.
      waiter.withdraw = {};
      if (waiter.cancel.cancelled() || cut()) {
        // Its client went as its turn came, or the gate's cut has passed: skipped, the model and
        // place pass on.
        waiter.job = nullptr;
        ticket.release();
        return;
      }
      waiter.job(std::move(ticket));
    });
  }
}

}  // namespace tavo_embedderd
