// Room for large bodies: what is kept, what is faulted in at once and what is left untouched.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "embedderd/http/body_storage.h"

namespace tavo_embedderd::http {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::uintptr_t kHuge = 2 * kMiB;

std::uintptr_t page_size() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

// Whether each page of [from, to) is resident; both ends are rounded out to whole pages.
std::vector<bool> resident(const char* from, const char* to) {
  const std::uintptr_t page = page_size();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(to) + page - 1) & ~(page - 1);
  std::vector<unsigned char> pages((end - start) / page);
  if (end > start && ::mincore(reinterpret_cast<void*>(start), end - start, pages.data()) != 0) {
    ADD_FAILURE() << "mincore failed";
    return {};
  }
  std::vector<bool> out;
  for (unsigned char p : pages) out.push_back((p & 1) != 0);
  return out;
}

// Whether every page is `value`; true of no pages.
bool all(const std::vector<bool>& pages, bool value) {
  for (bool p : pages) {
    if (p != value) return false;
  }
  return true;
}

// Whether this kernel faults in pages on request (MADV_POPULATE_WRITE, Linux 5.14).
bool kernel_populates() {
  const std::size_t page = page_size();
  void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const bool ok = ::madvise(probe, page, MADV_POPULATE_WRITE) == 0;
  ::munmap(probe, page);
  return ok;
}

struct Case {
  const char* name;
  std::size_t room;     // reserved before, 0 for none
  std::size_t charged;  // the length charged
  std::size_t kept;     // bytes the body holds already
};

class ChargedBody : public ::testing::TestWithParam<Case> {};

// The bytes already in the body stay as they were; the pages at the charged length's two ends
// are resident when the call returns, before a byte is written there; no page past the charged
// length is touched, however large the room.
TEST_P(ChargedBody, KeepsItsBytesFaultsInItsEndsAndTouchesNothingPastItsLength) {
  const Case c = GetParam();
  std::string body;
  if (c.room != 0) reserve_body(body, c.room);
  for (std::size_t i = 0; i < c.kept; ++i) body.push_back(static_cast<char>('a' + i % 26));

  reserve_charged_body(body, c.charged);

  ASSERT_GE(body.capacity(), c.charged);
  ASSERT_EQ(body.size(), c.kept);
  for (std::size_t i = 0; i < c.kept; ++i) ASSERT_EQ(body[i], static_cast<char>('a' + i % 26)) << i;
  const char* start = body.data();
  const char* past = start + c.charged;
  const std::uintptr_t page = page_size();
  const char* next_page = start + ((reinterpret_cast<std::uintptr_t>(past) + page - 1) / page * page -
                                   reinterpret_cast<std::uintptr_t>(start));
  if (body.capacity() > static_cast<std::size_t>(next_page - start)) {
    EXPECT_TRUE(all(resident(next_page, start + body.capacity()), false)) << "a page past the charged length";
  }
  if (!kernel_populates()) GTEST_SKIP() << "this kernel does not fault pages in on request";
  // Huge pages cover the room from its first 2 MiB boundary; before it, and after the last
  // boundary inside a charged length that ends the room, are the ends.
  const auto at = [start](std::uintptr_t address) { return start + (address - reinterpret_cast<std::uintptr_t>(start)); };
  const std::uintptr_t first_huge = (reinterpret_cast<std::uintptr_t>(start) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last_huge = reinterpret_cast<std::uintptr_t>(past) & ~(kHuge - 1);
  EXPECT_TRUE(all(resident(start, at(first_huge)), true)) << "the pages before the first huge page";
  if (c.room == 0) EXPECT_TRUE(all(resident(at(last_huge), past), true)) << "the pages after the last huge page";
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ChargedBody,
    ::testing::Values(Case{"TwentyMegabytes", 0, 20'000'000, 0}, Case{"BodyLimit", 0, 64 * kMiB, 0},
                      Case{"OneByteUnderTheLimitWithBytesKept", 0, 64 * kMiB - 1, 65'536},
                      Case{"InsideALargerRoom", 64 * kMiB, 20'000'000, 0},
                      Case{"ThreeMegabytesInsideALargerRoom", 64 * kMiB, 3 * kMiB + 5, 100}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavo_embedderd::http
