/*
 * Implements FairMutex on a small std::mutex-guarded state of a flag and a FIFO of waiters. lock
 * takes the flag when it is free, else queues a callback that posts the coroutine's continuation.
 * unlock either clears the flag or pops the oldest waiter and resumes it with the flag still set.
 */
#include "embedder_lib/fair_mutex.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavo_embedder_lib {

namespace asio = boost::asio;

asio::awaitable<FairMutex::Guard> FairMutex::lock() {
  {
    std::lock_guard lock(state_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(*this);
    }
  }
  // Between the fast check and here the holder may have released, so the initiation looks again
  // under state_.
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        std::unique_lock lock(state_);
        if (!locked_) {
          // Released between the first look and now: take it.
          locked_ = true;
          lock.unlock();
          auto executor = asio::get_associated_executor(handler);
          // Posting rather than calling the handler inline resumes the coroutine on its own
          // executor.
          asio::post(executor, std::move(handler));
          return;
        }
        // unlock runs this entry; locked_ stays true, so ownership passes directly to the resumed
        // coroutine.
        waiters_.emplace_back([h = std::move(handler)]() mutable {
          auto executor = asio::get_associated_executor(h);
          asio::post(executor, std::move(h));
        });
      },
      asio::use_awaitable);
  // Ownership already belongs to this coroutine, whether taken in the initiation or handed over by
  // unlock.
  co_return Guard(*this);
}

void FairMutex::unlock() {
  std::unique_lock lock(state_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  // state_ is released before the waiter's continuation is posted.
  lock.unlock();
  next();  // the mutex stays locked: it now belongs to `next`
}

}  // namespace tavo_embedder_lib
