#pragma once
// A mutex that spins briefly before it sleeps: the file logger's locks guard a few hundred
// nanoseconds of work that many emitting threads want at once, where sleeping in the kernel
// would cost more than the wait.
#include <mutex>

namespace tavolib_core::logger {

class AdaptiveMutex {
 public:
  void lock() {
    for (int i = 0; i < 64; ++i) {
      if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

}  // namespace tavolib_core::logger
