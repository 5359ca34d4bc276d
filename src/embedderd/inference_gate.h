#pragma once
// InferenceGate: where `embed` and `rerank` calls wait for their model without holding a thread.
//
// A call enters with the model it needs. Calls on one model are served first come, first served,
// one at a time, like its session lock; a call whose model is free still waits for one of the
// gate's places, which bound how many calls run inference at once (first come, first served
// across models). A call that has its model and a place is handed to `post` to run; it holds
// both until its Ticket goes. Nothing here blocks: waiting calls are queued jobs, not threads.
//
// A call whose client has gone is not run: when its cancel token fires while it waits, it leaves
// the queue at once, and one cancelled by the time its turn comes is skipped; either way its job
// is destroyed unrun, outside the gate's lock, and the other calls keep their order and places.
//
// From the gate's cut on (the drain bound of a stop), no call starts: each is dropped unrun as
// its turn comes, the way its connection's cut would drop it, however late that cut runs.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "embedderd/cancel_token.h"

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
  // Drops the calls still waiting, unrun. Jobs already handed to `post` hold tickets and must
  // have run or gone before the gate goes; cancel tokens may outlive it.
  ~InferenceGate();

  // Queues `job` for model `key`; it runs once the model and a place are its own. A job that is
  // dropped without running (the runtime ended) gives both back. When `cancel` fires first, the
  // job is destroyed unrun: on the cancelling thread while it waits, when its turn comes once it
  // has been granted, at once when it is cancelled already. A job that runs gets the token's
  // callbacks no more from the gate: what it registers itself is its own.
  void enter(std::size_t key, CancelToken cancel, Job job);

  // The places a runtime with `workers` threads gets: one fewer than the workers, so one thread
  // is always left for accepting, framing and /health; one when there is a single worker.
  static std::size_t places_for(unsigned workers);

  // From `when` on, a call whose turn comes is destroyed unrun, like a cancelled one, and gives
  // its model and place back; calls running then run on. The earliest cut set counts. Callable
  // from any thread.
  void cut_at(std::chrono::steady_clock::time_point when);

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
    std::uint64_t id;
    std::size_t key;
    // In `ready_` (it holds its model) rather than in `waiting_[key]`.
    bool holds_model = false;
    CancelToken cancel;
    // Takes the call out of the queue when it is cancelled; dropped before the job runs.
    CancelToken::Registration withdraw;
    Job job;
  };
  // Lists, so that a waiter keeps its place in `queued_` as it moves from one to the other.
  using Queue = std::list<Waiter>;

  void leave(std::size_t key);
  // Takes a cancelled call out of the queue, if it is still there, and destroys it.
  void withdraw(std::uint64_t id);
  // Passes model `key` to its next caller, which then waits for a place, or frees it; under
  // `mutex_`.
  void pass_on(std::size_t key);
  // Hands out free places to the calls that hold their model, oldest first; under `mutex_`,
  // returning the calls to start once the lock is gone.
  Queue grant();
  void start(Queue granted);
  bool cut() const;

  const Post post_;
  // The cut's time since the clock's epoch; the largest value while there is none.
  std::atomic<std::chrono::steady_clock::rep> cut_at_{std::chrono::steady_clock::duration::max().count()};
  std::atomic<std::uint64_t> next_id_{0};
  std::mutex mutex_;
  std::size_t free_places_;
  std::vector<bool> busy_;
  // Per model, the calls waiting for it.
  std::vector<Queue> waiting_;
  // Calls that hold their model and wait for a place, in the order they got the model.
  Queue ready_;
  // Every call in `waiting_` or `ready_`, by id.
  std::unordered_map<std::uint64_t, Queue::iterator> queued_;
};

}  // namespace tavo_embedderd
