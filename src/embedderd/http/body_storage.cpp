#include "embedderd/http/body_storage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tavo_embedderd::http {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

std::uintptr_t down(std::uintptr_t at, std::uintptr_t unit) { return at & ~(unit - 1); }
std::uintptr_t up(std::uintptr_t at, std::uintptr_t unit) { return down(at + unit - 1, unit); }

// The whole huge pages inside [start, end); empty when there are none.
struct HugeSpan {
  std::uintptr_t first;
  std::uintptr_t last;
};

HugeSpan huge_span(std::uintptr_t start, std::uintptr_t end) {
  const std::uintptr_t first = up(start, kHugePage);
  const std::uintptr_t last = down(end, kHugePage);
  return last > first ? HugeSpan{first, last} : HugeSpan{end, end};
}

// Faults in the pages of [from, to) writable. The advice is a hint, and a refusal (a kernel
// without it) changes nothing: the pages are faulted in as they are written.
void populate(std::uintptr_t from, std::uintptr_t to) {
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

}  // namespace

void reserve_body(std::string& body, std::size_t bytes) {
  body.reserve(bytes);
  // Only whole huge pages inside the room; the advice is a hint, and a refusal changes nothing.
  const auto start = reinterpret_cast<std::uintptr_t>(body.data());
  const HugeSpan huge = huge_span(start, start + body.capacity());
  if (huge.last > huge.first) {
    ::madvise(reinterpret_cast<void*>(huge.first), huge.last - huge.first, MADV_HUGEPAGE);
  }
}

void reserve_charged_body(std::string& body, std::size_t bytes) {
  reserve_body(body, bytes);
  // A body smaller than a huge page takes few faults, not worth a call of its own.
  if (bytes < kHugePage || body.capacity() < bytes) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(body.data());
  const std::uintptr_t end = up(start + bytes, page);
  // The huge pages reserve_body advised, over the whole room.
  const HugeSpan advised = huge_span(start, start + body.capacity());
  const bool any = advised.last > advised.first;
  populate(down(start, page), any ? std::min(advised.first, end) : end);
  // Past the last advised huge page; one that holds the end is faulted in whole when written.
  if (any && advised.last < end) populate(advised.last, end);
}

}  // namespace tavo_embedderd::http
