#pragma once
// Waiting on a connection's strand for request body bytes from the shared budget. Includes Asio:
// only for the connections' .cpp files.
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "embedderd/http/body_budget.h"

namespace tavo_embedderd::http::detail {

// Takes `bytes` from `budget` into `charge`, waiting on `timer` while they do not fit; nothing
// else may use the timer meanwhile. `wake` is called from any thread once the claim is granted
// and must cancel the timer on its strand; whoever closes the connection cancels it as well, and
// `closed()` then holds. False when the connection closed before the bytes were granted.
template <class Timer, class Closed>
boost::asio::awaitable<bool> take_budget(BodyBudget& budget, BudgetCharge& charge, std::size_t bytes, Timer& timer,
                                         const std::function<void()>& wake, Closed closed) {
  for (;;) {
    timer.expires_at(Timer::time_point::max());
    const auto ticket = budget.take_or_queue(bytes, wake);
    if (!ticket) {
      charge.add(budget, bytes);
      co_return true;
    }
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!budget.withdraw(*ticket)) {
      charge.add(budget, bytes);  // granted: given back with the charge
      co_return !closed();
    }
    if (closed()) co_return false;
    // Woken without a grant and still open: queue again.
  }
}

}  // namespace tavo_embedderd::http::detail
