/*
 * Tests NativeThread::start, which runs a body on a new thread with a requested stack size and
 * returns an empty result when the system refuses it. join reports whether the thread was joined.
 * The stack test reads the running thread's own attributes through pthread_getattr_np. An
 * exception thrown in the body is printed to stderr and ends only that thread.
 */
#include "embedder_lib/native_thread.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavo_embedder_lib {
namespace {

// Returns 0 when the attributes can't be read, the thread can't start or the join fails, so a
// failure never passes as the requested size.
std::size_t stack_of_new_thread(std::size_t requested) {
  std::size_t stack = 0;
  auto thread = NativeThread::start(requested, [&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  if (!thread || !thread->join()) return 0;
  return stack;
}

// In a fresh process, where glibc has no cached stack of an earlier thread to hand out (it
// reuses one up to four times the requested size).
TEST(NativeThreadDeathTest, RunsTheBodyOnAStackOfTheRequestedSize) {
  // The threadsafe style re-runs the test binary for the child instead of forking this process,
  // which gives the fresh process the comment above needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child prints the size it got, so a mismatch shows the actual number as well as the exit
  // code.
  EXPECT_EXIT(
      {
        const std::size_t got = stack_of_new_thread(2 * 1024 * 1024);
        std::fprintf(stderr, "stack %zu\n", got);
        std::exit(got == 2 * 1024 * 1024 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "stack 2097152");
}

TEST(NativeThread, AnExceptionEndsOnlyThatThreadAndIsPrinted) {
  std::atomic<bool> after{false};
  testing::internal::CaptureStderr();
  auto thread = NativeThread::start(2 * 1024 * 1024, [&] {
    throw std::runtime_error("runtime library unusable");
    after = true;
  });
  ASSERT_TRUE(thread);
  // join still succeeds when the body threw, so a caller can't tell the two cases apart by its
  // result.
  EXPECT_TRUE(thread->join());
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("runtime library unusable"));
  EXPECT_FALSE(after);
}

// A one-byte stack is below the system's minimum thread stack size, so start must fail instead of
// creating a thread.
TEST(NativeThread, AStackSizeTheSystemRefusesIsAnError) {
  auto thread = NativeThread::start(1, [] {});
  EXPECT_FALSE(thread);
}

}  // namespace
}  // namespace tavo_embedder_lib
