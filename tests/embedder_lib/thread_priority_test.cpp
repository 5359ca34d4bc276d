#include "embedder_lib/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace tavo_embedder_lib {
namespace {

struct Case {
  int start;
  int increment;
  int expected;
};

// Each case on a thread of its own, since a raised nice value cannot be lowered again.
TEST(ThreadPriority, RaisesOnlyTheCallingThreadAndTheThreadsItStartsAfterwards) {
  const Case cases[] = {
      {0, kInferenceNiceIncrement, kInferenceNiceIncrement},
      {5, 3, 8},
      {15, 10, 19},  // no further than the nicest value
      {19, 1, 19},
      {4, 0, 4},
      {4, -3, 4},  // never lowered
  };
  const int own = thread_nice();
  for (const Case& c : cases) {
    if (c.start < own) continue;  // an unprivileged thread cannot go below its process's value
    int after = -100, child = -100, sibling = -100;
    bool raised = false;
    std::thread sibling_thread;
    std::thread([&] {
      ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), c.start), 0);
      sibling_thread = std::thread([&] { sibling = thread_nice(); });  // started before
      raised = raise_thread_nice(c.increment).has_value();
      after = thread_nice();
      std::thread([&] { child = thread_nice(); }).join();
    }).join();
    sibling_thread.join();
    SCOPED_TRACE(testing::Message() << "start " << c.start << ", increment " << c.increment);
    EXPECT_TRUE(raised);
    EXPECT_EQ(after, c.expected);
    EXPECT_EQ(child, c.expected);
    EXPECT_EQ(sibling, c.start);
  }
  EXPECT_EQ(thread_nice(), own);
}

}  // namespace
}  // namespace tavo_embedder_lib
