#include "embedderd/http/body_storage.h"

#include <sys/mman.h>

#include <cstdint>

namespace tavo_embedderd::http {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

}  // namespace

void reserve_body(std::string& body, std::size_t bytes) {
  body.reserve(bytes);
  // Only whole huge pages inside the room; the advice is a hint, and a refusal changes nothing.
  const auto start = reinterpret_cast<std::uintptr_t>(body.data());
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + body.capacity()) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace tavo_embedderd::http
