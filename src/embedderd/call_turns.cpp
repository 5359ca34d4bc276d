#include "embedderd/call_turns.h"

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "embedderd/http/runtime.h"

namespace tavo_embedderd {

namespace asio = boost::asio;

namespace {

// A turn kept for an answer: given back by whichever comes first, the answer's hold (this) being
// dropped or the bound passing.
class KeptTurn {
 public:
  explicit KeptTurn(InferenceGate::Ticket ticket) : ticket_(std::move(ticket)) {}

  void give_back() {
    std::optional<InferenceGate::Ticket> gone;
    {
      std::lock_guard lock(mutex_);
      if (!ticket_) return;
      gone.emplace(std::move(*ticket_));
      ticket_.reset();
    }
    // The ticket goes here, outside the lock: the gate may start the next call from it.
  }

 private:
  std::mutex mutex_;
  std::optional<InferenceGate::Ticket> ticket_;
};

}  // namespace

InferenceGate::Post post_to_workers(http::Runtime& runtime) {
  asio::io_context* io = &runtime.io();
  if (runtime.workers() > 1) {
    return [io](std::move_only_function<void()> job) { asio::post(*io, std::move(job)); };
  }
  // A timer that has expired already completes at the runtime's next look at its sockets and
  // timers, behind the handlers that look finds ready, and behind those queued before it.
  return [io](std::move_only_function<void()> job) {
    auto timer = std::make_shared<asio::steady_timer>(*io, asio::steady_timer::time_point{});
    timer->async_wait(
        [timer, job = std::move(job)](const boost::system::error_code&) mutable { job(); });
  };
}

HoldTurn hold_turn_until_written(http::Runtime& runtime, std::chrono::milliseconds bound) {
  if (runtime.workers() > 1) return {};
  return [io = &runtime.io(), bound](InferenceGate::Ticket ticket) -> std::shared_ptr<void> {
    auto turn = std::make_shared<KeptTurn>(std::move(ticket));
    // Not cancelled when the answer goes first: it then finds the turn gone. It holds no ticket
    // itself, so none outlives the connections, and the gate with them.
    auto timer = std::make_shared<asio::steady_timer>(*io, bound);
    timer->async_wait(
        [timer, kept = std::weak_ptr<KeptTurn>(turn)](const boost::system::error_code&) {
          if (const auto alive = kept.lock()) alive->give_back();
        });
    return turn;
  };
}

void cut_at_drain_bound(const http::StopNotification& stop, std::chrono::milliseconds drain_timeout,
                        std::vector<std::weak_ptr<InferenceGate>> gates) {
  stop.on_raise([gates = std::move(gates), drain_timeout] {
    const auto at = std::chrono::steady_clock::now() + drain_timeout;
    for (const auto& weak : gates) {
      if (const auto gate = weak.lock()) gate->cut_at(at);
    }
  });
}

}  // namespace tavo_embedderd
