#pragma once
// FairMutex: an asynchronous mutex for coroutines on the runtime. Waiters are served first
// come, first served; a waiter suspends its coroutine and never blocks a worker thread.
// Ownership passes straight from the holder to the next waiter, so no newcomer can slip in
// between.
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tavo_embedder_lib {

class FairMutex {
 public:
  // Holds the mutex until destroyed.
  class Guard {
   public:
    explicit Guard(FairMutex& mutex) : mutex_(&mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }

   private:
    FairMutex* mutex_;
  };

  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  // Takes the mutex at once when it is free and nobody waits, else queues behind the
  // waiters and resumes on the caller's executor when its turn comes.
  boost::asio::awaitable<Guard> lock();

 private:
  void unlock();

  std::mutex state_;
  bool locked_ = false;
  // Each entry resumes one waiter (posts its continuation to its own executor).
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace tavo_embedder_lib
