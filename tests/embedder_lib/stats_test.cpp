/*
 * Tests resident_bytes_from_statm, which takes the second white-space-separated field of statm
 * text as a page count times 4096, and get_process_memory, which reads such a file.
 */
#include "embedder_lib/api/stats.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tavo_embedder_lib::api::stats {
namespace {

TEST(ProcessMemory, ParsesTheResidentField) {
  struct Case {
    std::string text;
    std::uint64_t bytes;
  };
  // A missing field, any sign but one leading plus, non-digits or a count past 64 bits all give 0.
  // The last case is the largest count whose product with 4096 still fits.
  const Case cases[] = {
      {"1000 250 30 5 0 400 0\n", 1024000},
      {"1000 +12 30 5 0 400 0\n", 49152},
      {"  \t1000\n\n 7  ", 28672},  // any white space, empty pieces dropped
      {"1000 0 1", 0},
      {"1000", 0},
      {"", 0},
      {"1000 -5 3", 0},
      {"1000 12a 3", 0},
      {"1000 + 3", 0},
      {"1000 ++12 3", 0},
      {"1000 18446744073709551616 3", 0},  // does not fit in 64 bits
      {"1000 4503599627370495 3", 4503599627370495ull * 4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resident_bytes_from_statm(c.text), c.bytes) << '"' << c.text << '"';
  }
}

TEST(ProcessMemory, ReadsAFileAndGivesZeroWhenItCannot) {
  const std::string path = ::testing::TempDir() + "statm_" + std::to_string(getpid());
  std::ofstream(path) << "9 3 1\n";
  EXPECT_EQ(get_process_memory(path.c_str()), 3u * 4096);
  std::ofstream(path) << "9 3 \xff\n";  // not UTF-8
  EXPECT_EQ(get_process_memory(path.c_str()), 0u);
  std::remove(path.c_str());
  EXPECT_EQ(get_process_memory(path.c_str()), 0u);
  EXPECT_GT(get_process_memory(), 0u);
}

}  // namespace
}  // namespace tavo_embedder_lib::api::stats
