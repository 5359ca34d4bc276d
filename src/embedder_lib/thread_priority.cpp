#include "embedder_lib/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavo_embedder_lib {
namespace {

constexpr int kNicest = 19;

}  // namespace

// With PRIO_PROCESS and a thread id, Linux reads and sets that one thread's nice value.
int thread_nice() {
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

std::expected<void, Error> raise_thread_nice(int increment) {
  const int target = std::min(kNicest, thread_nice() + std::max(0, increment));
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), target) != 0) {
    return std::unexpected(Error::from_os(errno));
  }
  return {};
}

}  // namespace tavo_embedder_lib
