#pragma once
// An unnamed operating-system thread with a chosen stack size, which std::thread cannot set.
#include <cstddef>
#include <expected>
#include <functional>

#include <pthread.h>

#include "embedder_lib/error.h"

namespace tavo_embedder_lib {

class NativeThread {
 public:
  // Starts `body` on a new thread with a stack of `stack_size` bytes. An exception that leaves
  // `body` ends the thread abnormally: its what() goes to standard error and the process goes on.
  static std::expected<NativeThread, Error> start(std::size_t stack_size,
                                                  std::function<void()> body);

  NativeThread(NativeThread&& other) noexcept;
  NativeThread& operator=(NativeThread&&) = delete;
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;
  // Waits for a thread that was not joined.
  ~NativeThread();

  // Waits for the thread to end, normally or not; an error only when the wait itself fails.
  std::expected<void, Error> join();

 private:
  explicit NativeThread(pthread_t handle) : handle_(handle), joinable_(true) {}
  pthread_t handle_{};
  bool joinable_ = false;
};

}  // namespace tavo_embedder_lib
