#include "embedder_lib/native_thread.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavo_embedder_lib {
namespace {

TEST(NativeThread, RunsTheBodyOnAStackOfTheRequestedSize) {
  std::size_t stack = 0;
  auto thread = NativeThread::start(2 * 1024 * 1024, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(thread) << thread.error().message();
  ASSERT_TRUE(thread->join());
  EXPECT_EQ(stack, 2u * 1024 * 1024);
}

TEST(NativeThread, AnExceptionEndsOnlyThatThreadAndIsPrinted) {
  std::atomic<bool> after{false};
  testing::internal::CaptureStderr();
  auto thread = NativeThread::start(2 * 1024 * 1024, [&] {
    throw std::runtime_error("runtime library unusable");
    after = true;
  });
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->join());
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("runtime library unusable"));
  EXPECT_FALSE(after);
}

TEST(NativeThread, AStackSizeTheSystemRefusesIsAnError) {
  auto thread = NativeThread::start(1, [] {});
  EXPECT_FALSE(thread);
}

}  // namespace
}  // namespace tavo_embedder_lib
