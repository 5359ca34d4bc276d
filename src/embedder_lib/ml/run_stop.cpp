#include "embedder_lib/ml/run_stop.h"

#include "embedder_lib/ml/ort_runtime.h"

namespace tavo_embedder_lib::ml {

void RunStop::request() noexcept {
  const std::lock_guard lock(mutex_);
  requested_.store(true, std::memory_order_release);
  // A registered run implies an opened runtime. Setting the flag only fails for a null handle.
  if (running_ != nullptr) (void)ort::check(ort::loaded_api().RunOptionsSetTerminate(running_));
}

std::expected<RunStop::Registration, Error> RunStop::register_run(OrtRunOptions* options) const {
  const std::lock_guard lock(mutex_);
  // Read under the lock: a request either comes before this and is seen here, or after it and
  // finds the options registered.
  if (requested_.load(std::memory_order_relaxed)) return std::unexpected(stopped_error());
  running_ = options;
  return Registration(this);
}

RunStop::Registration::~Registration() {
  if (stop_ == nullptr) return;
  const std::lock_guard lock(stop_->mutex_);
  stop_->running_ = nullptr;
}

}  // namespace tavo_embedder_lib::ml
