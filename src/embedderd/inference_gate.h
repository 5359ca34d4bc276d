#pragma once
// InferenceGate: where `embed` and `rerank` calls wait for their model without holding a thread.
//
// A call enters with the model it needs. Calls on one model are served first come, first served,
// one at a time, like its session lock; a call whose model is free still waits for one of the
// gate's places, which bound how many calls run inference at once (first come, first served
// across models). A call that has its model and a place is handed to `post` to run; it holds
// both until its Ticket goes. Nothing here blocks: waiting calls are queued jobs, not threads.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavo_embedderd {

class InferenceGate {
 public:
  class Ticket;
  using Job = std::move_only_function<void(Ticket)>;
  // Runs a granted job, at once or later on another thread (the daemon posts it to the
  // runtime's workers). Called without the gate's lock held.
  using Post = std::function<void(std::move_only_function<void()>)>;

  // `models` keys (0 to models - 1), `places` at least 1.
  InferenceGate(std::size_t models, std::size_t places, Post post);
  InferenceGate(const InferenceGate&) = delete;
  InferenceGate& operator=(const InferenceGate&) = delete;

  // Queues `job` for model `key`; it runs once the model and a place are its own. A job that is
  // dropped without running (the runtime ended) gives both back.
  void enter(std::size_t key, Job job);

  // The places a runtime with `workers` threads gets: one fewer than the workers, so one thread
  // is always left for accepting, framing and /health; one when there is a single worker.
  static std::size_t places_for(unsigned workers);

  // Holds a model and a place; gives both back when released or destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), key_(other.key_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { release(); }
    void release() {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave(key_);
    }

   private:
    friend class InferenceGate;
    Ticket(InferenceGate* gate, std::size_t key) : gate_(gate), key_(key) {}
    InferenceGate* gate_;
    std::size_t key_;
  };

 private:
  struct Waiter {
    std::size_t key;
    Job job;
  };

  void leave(std::size_t key);
  // Hands out free places to the calls that hold their model, oldest first; under `mutex_`,
  // returning the jobs to post once the lock is gone.
  std::vector<Waiter> grant();
  void start(std::vector<Waiter> granted);

  const Post post_;
  std::mutex mutex_;
  std::size_t free_places_;
  std::vector<bool> busy_;
  // Per model, the calls waiting for it.
  std::vector<std::deque<Job>> waiting_;
  // Calls that hold their model and wait for a place, in the order they got the model.
  std::deque<Waiter> ready_;
};

}  // namespace tavo_embedderd
