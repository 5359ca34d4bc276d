#include "embedderd/http/body_budget.h"

#include <algorithm>
#include <vector>

namespace tavo_embedderd::http {

std::size_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

bool BodyBudget::over() const {
  std::lock_guard lock(mutex_);
  return in_use_ > limit_;
}

std::optional<BodyBudget::Ticket> BodyBudget::take_or_queue(std::size_t bytes, const std::function<void()>& granted) {
  std::lock_guard lock(mutex_);
  if (queue_.empty() && fits(bytes)) {
    in_use_ += bytes;
    return std::nullopt;
  }
  const Ticket ticket = next_ticket_++;
  queue_.push_back(Claim{ticket, bytes, granted});
  return ticket;
}

bool BodyBudget::withdraw(Ticket ticket) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    const auto it =
        std::find_if(queue_.begin(), queue_.end(), [ticket](const Claim& c) { return c.ticket == ticket; });
    if (it == queue_.end()) return false;
    queue_.erase(it);
    // The claim may have held back later ones that fit.
    granted = grant_fitting();
  }
  for (auto& wake : granted) wake();
  return true;
}

void BodyBudget::take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  in_use_ += bytes;
}

void BodyBudget::give_back(std::size_t bytes) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    in_use_ -= std::min(bytes, in_use_);
    granted = grant_fitting();
  }
  for (auto& wake : granted) wake();
}

std::vector<std::function<void()>> BodyBudget::grant_fitting() {
  std::vector<std::function<void()>> granted;
  while (!queue_.empty() && fits(queue_.front().bytes)) {
    in_use_ += queue_.front().bytes;
    granted.push_back(std::move(queue_.front().granted));
    queue_.pop_front();
  }
  return granted;
}

void BudgetCharge::give_back(std::size_t bytes) {
  bytes = std::min(bytes, bytes_);
  if (bytes == 0 || budget_ == nullptr) return;
  bytes_ -= bytes;
  budget_->give_back(bytes);
}

}  // namespace tavo_embedderd::http
