#include "tokenizers/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>


namespace tokenizers {

bool parallelism_enabled() {
  const char* v = std::getenv("TOKENIZERS_PARALLELISM");
  if (v == nullptr) return true;  // a value that is not UTF-8 matches none of the words below
  std::string s(v);
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return !(s == "false" || s == "0" || s == "off" || s == "no");
}

namespace {

// One batch handed to the pool: workers and the caller take indices until none are left.
struct Job {
  std::size_t n;
  const std::function<void(std::size_t)>* body;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable finished;
  // The exception of the lowest index that threw (under mutex).
  std::size_t error_index = SIZE_MAX;
  std::exception_ptr error;

  void run() {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      // Indices are taken in order, so every index below one that threw has been taken and
      // runs: skipping the rest never hides a lower one.
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          (*body)(i);
        } catch (...) {
          fail(i);
        }
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
        std::lock_guard lock(mutex);
        finished.notify_all();
      }
    }
  }

  void fail(std::size_t i) {
    std::lock_guard lock(mutex);
    if (i < error_index) {
      error_index = i;
      error = std::current_exception();
    }
    failed.store(true, std::memory_order_relaxed);
  }
};

class Pool {
 public:
  Pool() {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    // The caller works too, so the pool holds one thread fewer than the machine has cores.
    // A thread the system refuses leaves the pool smaller.
    for (unsigned i = 1; i < count; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void run(std::size_t n, const std::function<void(std::size_t)>& body) {
    auto job = std::make_shared<Job>();
    job->n = n;
    job->body = &body;
    const std::size_t wanted = std::min(threads_.size(), n - 1);
    std::size_t helpers = 0;
    try {
      std::lock_guard lock(mutex_);
      for (; helpers < wanted; ++helpers) queue_.push_back(job);
    } catch (const std::bad_alloc&) {
      // Fewer helpers: the caller takes what they leave, and waits below as always.
    }
    if (helpers == 1) {
      wake_.notify_one();
    } else if (helpers > 1) {
      wake_.notify_all();
    }
    job->run();
    std::exception_ptr error;
    {
      std::unique_lock lock(job->mutex);
      job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == n; });
      // Taken out of the job, so that the exception ends on this thread and not on the helper
      // that happens to drop the job last.
      error = std::move(job->error);
    }
    if (error) std::rethrow_exception(std::move(error));
  }

 private:
  void work() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_ && queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->run();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n < 2 || !parallelism_enabled()) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  pool().run(n, body);
}

}  // namespace tokenizers
