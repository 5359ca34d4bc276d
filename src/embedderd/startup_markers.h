#pragma once
// The two process-wide start-up markers: the phase text and the ready flag. run_daemon writes
// them; the /health handler reads them.
#include <atomic>
#include <shared_mutex>
#include <string>

namespace tavo_embedderd {

// The current start-up step: "loading_models" (initial), "downloading_models",
// "loading_embedder_models", "loading_reranker", "ready".
class StartupPhase {
 public:
  // Replaces the whole text under the exclusive lock.
  void set(std::string text);
  // A copy taken under the shared lock.
  std::string copy() const;

 private:
  mutable std::shared_mutex mutex_;
  std::string text_ = "loading_models";
};

// Set once, when the engine state is complete; never cleared.
class ModelsReady {
 public:
  void set() { ready_.store(true, std::memory_order_relaxed); }
  bool read() const { return ready_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> ready_{false};
};

extern StartupPhase STARTUP_PHASE;
extern ModelsReady MODELS_READY;

}  // namespace tavo_embedderd
