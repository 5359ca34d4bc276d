// A call's cancellation: callbacks registered on its token run once when it is cancelled, and
// never once their registration has gone.
#include "embedderd/cancel_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace tavo_embedderd {
namespace {

using namespace std::chrono_literals;

// A registration destroyed before the cancel is never called, a second cancel runs nothing again,
// and registering on a token that is already cancelled runs the callback inside on_cancel.
TEST(CancelToken, RegisteredCallbacksRunOnceOnCancelAndNotOnceDeregistered) {
  CancelSource source;
  const CancelToken token = source.token();
  int kept = 0, dropped = 0, late = 0, never = 0;
  auto keep = token.on_cancel([&] { ++kept; });
  // Kept in an optional so the registration can be destroyed here, before the cancel; that is why
  // dropped stays 0.
  std::optional<CancelToken::Registration> drop = token.on_cancel([&] { ++dropped; });
  drop.reset();
  // A default-constructed token belongs to no source, so this callback never runs and such a token
  // never reports cancelled.
  auto unrelated = CancelToken().on_cancel([&] { ++never; });
  EXPECT_FALSE(token.cancelled());
  source.cancel();
  // Cancelling a second time must not run the callbacks again, so kept stays 1.
  source.cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  // Registered once cancelled: called at once.
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_EQ(never, 0);
  EXPECT_FALSE(CancelToken().cancelled());
}

TEST(CancelToken, DeregisteringWaitsForACallbackRunningOnAnotherThread) {
  CancelSource source;
  std::promise<void> entered, let_go;
  std::atomic<bool> running = false;
  std::optional<CancelToken::Registration> registration = source.token().on_cancel([&] {
    running = true;
    entered.set_value();
    let_go.get_future().wait();
    running = false;
  });
  std::thread canceller([&] { source.cancel(); });
  // Waiting until the callback is inside its body means the reset below meets a callback that is
  // running, not one that has not started yet.
  entered.get_future().wait();
  auto deregistered = std::async(std::launch::async, [&] {
    registration.reset();
    // Once deregistered the callback is not running.
    return running.load();
  });
  // After 100ms the reset is still blocked, because the callback is held on let_go.
  EXPECT_EQ(deregistered.wait_for(100ms), std::future_status::timeout);
  let_go.set_value();
  EXPECT_FALSE(deregistered.get());
  canceller.join();
}

// The reset runs on the same thread as the callback, so cancel must still return after exactly one
// call instead of waiting on itself.
TEST(CancelToken, ACallbackMayDestroyItsOwnRegistration) {
  CancelSource source;
  int calls = 0;
  std::optional<CancelToken::Registration> registration;
  registration = source.token().on_cancel([&] {
    ++calls;
    registration.reset();
  });
  source.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(registration);
}

}  // namespace
}  // namespace tavo_embedderd
