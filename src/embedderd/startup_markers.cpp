/*
 * Defines the single instances of both start-up markers; copy returns the phase by value, so a
 * later set never alters it.
 */
#include "embedderd/startup_markers.h"

#include <mutex>
#include <utility>

namespace tavo_embedderd {

StartupPhase STARTUP_PHASE;
ModelsReady MODELS_READY;

void StartupPhase::set(std::string text) {
  std::unique_lock lock(mutex_);
  text_ = std::move(text);
}

std::string StartupPhase::copy() const {
  std::shared_lock lock(mutex_);
  return text_;
}

}  // namespace tavo_embedderd
