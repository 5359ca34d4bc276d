// The worker count of the runtime from TAVO_WORKER_THREADS.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "embedderd/worker_threads.h"

namespace tavo_embedderd {
namespace {

// With no value, the given CPU count is used, and a count of 0 is raised to 1.
TEST(WorkerThreads, AbsentTakesTheAvailableCpusAndNeverZero) {
  EXPECT_EQ(worker_threads(std::nullopt, 6), 6u);
  EXPECT_EQ(worker_threads(std::nullopt, 0), 1u);
  EXPECT_GE(available_cpus(), 1u);
}

// A leading plus and leading zeros are allowed, and values up to 4294967295, the largest unsigned
// 32-bit number, are accepted.
TEST(WorkerThreads, PositiveIntegersAreTakenAsTheyRead) {
  const struct {
    std::string_view text;
    unsigned expected;
  } cases[] = {{"1", 1}, {"4", 4}, {"+3", 3}, {"007", 7}, {"4294967295", 4294967295u}};
  for (const auto& c : cases) {
    auto got = worker_threads(c.text, 8);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

// Zero, surrounding spaces, bare or doubled signs, fractions, hex, words and 4294967296 are all
// refused, each with a message quoting the text; invalid UTF-8 gets a message of its own.
TEST(WorkerThreads, EverythingElseIsRefusedWithTheReason) {
  const std::string_view refused[] = {"0",   "",  "-1",  " 4",   "4 ",         "4x",
                                      "1.5", "+", "++2", "0x10", "4294967296", "four"};
  for (const std::string_view text : refused) {
    auto got = worker_threads(text, 8);
    ASSERT_FALSE(got) << "accepted '" << text << "'";
    EXPECT_EQ(got.error(),
              "TAVO_WORKER_THREADS must be a positive integer, not \"" + std::string(text) + "\"");
  }
  // The literal is split so the hex escape \xff does not take the following 4 as another hex
  // digit.
  auto not_utf8 = worker_threads(std::string_view("\xff"
                                                  "4"),
                                 8);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "TAVO_WORKER_THREADS is not valid UTF-8");
}

}  // namespace
}  // namespace tavo_embedderd
