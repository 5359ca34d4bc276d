#pragma once
// Stopping one call's model runs from another thread.
//
//   ml::RunStop stop;                               // one per call, owned by whoever may stop it
//   auto vectors = embedder.embed(texts, &stop);    // on the serving thread
//   stop.request();                                 // on any thread: the call fails soon
//
// The engine checks the stop before it tokenizes and before each run, and registers every run
// it starts; a request made while a run is in progress sets that run's terminate flag, so the
// runtime ends it at its next node. A stopped call fails with kStoppedMessage and gives no
// results; the model stays usable for the next call.
#include <atomic>
#include <expected>
#include <mutex>
#include <utility>

#include "embedder_lib/error.h"

struct OrtRunOptions;

namespace tavo_embedder_lib::ml {

// The engine error of a call that was stopped.
inline constexpr const char* kStoppedMessage = "call stopped before it finished";

class RunStop {
 public:
  RunStop() = default;
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;
  ~RunStop() = default;

  // Asks the call to stop: no run begins after this, and the run in progress, if any, is told to
  // end. Idempotent; safe from any thread, while the call runs or before it begins. Never waits
  // on a run: it waits at most for a registration to be made or dropped.
  void request() noexcept;
  bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }

  // While it lives, request() sets the terminate flag of the run's options. Dropped before the
  // options are released, by the thread that made it.
  class Registration {
   public:
    Registration(Registration&& other) noexcept : stop_(std::exchange(other.stop_, nullptr)) {}
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class RunStop;
    explicit Registration(const RunStop* stop) noexcept : stop_(stop) {}
    const RunStop* stop_;
  };

  // Registers the options of a run about to begin, or, when a stop was already requested, the
  // error kStoppedMessage and the run must not begin. One run at a time: the runs of a call
  // follow one another.
  std::expected<Registration, Error> register_run(OrtRunOptions* options) const;

 private:
  std::atomic<bool> requested_{false};
  // Guards running_ against a request that would set the flag of options being released.
  mutable std::mutex mutex_;
  mutable OrtRunOptions* running_ = nullptr;
};

// The error of a stopped call.
inline Error stopped_error() {
  return Error(kStoppedMessage);
}

}  // namespace tavo_embedder_lib::ml
