#include "embedderd/inference_gate.h"

#include <algorithm>

namespace tavo_embedderd {

InferenceGate::InferenceGate(std::size_t models, std::size_t places, Post post)
    : post_(std::move(post)),
      free_places_(std::max<std::size_t>(places, 1)),
      busy_(models, false),
      waiting_(models) {}

std::size_t InferenceGate::places_for(unsigned workers) {
  return workers > 1 ? workers - 1 : 1;
}

void InferenceGate::enter(std::size_t key, Job job) {
  std::vector<Waiter> granted;
  {
    std::lock_guard lock(mutex_);
    if (busy_[key]) {
      waiting_[key].push_back(std::move(job));
      return;
    }
    busy_[key] = true;
    ready_.push_back(Waiter{key, std::move(job)});
    granted = grant();
  }
  start(std::move(granted));
}

void InferenceGate::leave(std::size_t key) {
  std::vector<Waiter> granted;
  {
    std::lock_guard lock(mutex_);
    ++free_places_;
    auto& queue = waiting_[key];
    if (queue.empty()) {
      busy_[key] = false;
    } else {
      // The model passes straight to its next caller, which now waits for a place.
      ready_.push_back(Waiter{key, std::move(queue.front())});
      queue.pop_front();
    }
    granted = grant();
  }
  start(std::move(granted));
}

std::vector<InferenceGate::Waiter> InferenceGate::grant() {
  std::vector<Waiter> granted;
  while (free_places_ > 0 && !ready_.empty()) {
    --free_places_;
    granted.push_back(std::move(ready_.front()));
    ready_.pop_front();
  }
  return granted;
}

void InferenceGate::start(std::vector<Waiter> granted) {
  for (Waiter& waiter : granted) {
    // The ticket travels with the job, so a job that is dropped unrun still gives back its
    // model and place.
    post_([ticket = Ticket(this, waiter.key), job = std::move(waiter.job)]() mutable {
      job(std::move(ticket));
    });
  }
}

}  // namespace tavo_embedderd
