// The gate where model calls wait: one call per model at a time in arrival order, a bounded
// number of calls running across models, and tickets that come back however a call ends.
#include "embedderd/inference_gate.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavo_embedderd {
namespace {

// Granted jobs wait here until the test runs them, the way posted work waits for a worker.
struct Posted {
  std::deque<std::move_only_function<void()>> jobs;
  InferenceGate::Post post() {
    return [this](std::move_only_function<void()> job) { jobs.push_back(std::move(job)); };
  }
  void run_next() {
    auto job = std::move(jobs.front());
    jobs.pop_front();
    job();
  }
};

// Records which calls run and keeps their tickets until the test lets a call end.
struct Calls {
  std::vector<std::string> started;
  std::vector<std::optional<InferenceGate::Ticket>> held;
  InferenceGate::Job call(std::string name) {
    return [this, name = std::move(name)](InferenceGate::Ticket ticket) {
      started.push_back(name);
      held.emplace_back(std::move(ticket));
    };
  }
  void end(std::size_t i) { held[i].reset(); }
};

TEST(InferenceGate, CallsOnOneModelRunOneAtATimeInArrivalOrder) {
  Posted posted;
  // Before the calls, whose tickets go back to it.
  InferenceGate gate(2, 4, posted.post());
  Calls calls;
  for (const char* name : {"a", "b", "c"}) gate.enter(0, calls.call(name));
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  EXPECT_EQ(calls.started, (std::vector<std::string>{"a"}));
  // Another model is not held up by the queue on model 0.
  gate.enter(1, calls.call("other"));
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  calls.end(0);
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  calls.end(2);
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  EXPECT_EQ(calls.started, (std::vector<std::string>{"a", "other", "b", "c"}));
}

TEST(InferenceGate, PlacesBoundTheCallsRunningAcrossModelsOldestFirst) {
  Posted posted;
  // Before the calls, whose tickets go back to it.
  InferenceGate gate(5, 2, posted.post());
  Calls calls;
  for (std::size_t model = 0; model < 4; ++model) {
    gate.enter(model, calls.call("m" + std::to_string(model)));
  }
  ASSERT_EQ(posted.jobs.size(), 2u);
  posted.run_next();
  posted.run_next();
  EXPECT_EQ(calls.started, (std::vector<std::string>{"m0", "m1"}));
  // A released ticket frees its place at once, before the job that held it returns.
  calls.held[1]->release();
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  EXPECT_EQ(calls.started.back(), "m2");
  EXPECT_TRUE(posted.jobs.empty());
  calls.end(0);
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  EXPECT_EQ(calls.started.back(), "m3");
}

TEST(InferenceGate, CallsThatFailOrAreDroppedGiveTheirModelAndPlaceBack) {
  Posted posted;
  // Before the calls, whose tickets go back to it.
  InferenceGate gate(1, 1, posted.post());
  Calls calls;
  gate.enter(0, [](InferenceGate::Ticket) { throw std::runtime_error("inference failed"); });
  gate.enter(0, calls.call("dropped"));
  gate.enter(0, calls.call("runs"));
  EXPECT_THROW(posted.run_next(), std::runtime_error);
  // The next call was granted; dropping it unrun (the runtime ended) still passes the model on.
  ASSERT_EQ(posted.jobs.size(), 1u);
  {
    auto unrun = std::move(posted.jobs.front());
    posted.jobs.pop_front();
  }
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  EXPECT_EQ(calls.started, (std::vector<std::string>{"runs"}));
}

TEST(InferenceGate, LeavesOneWorkerFreeWhenThereIsMoreThanOne) {
  EXPECT_EQ(InferenceGate::places_for(1), 1u);
  EXPECT_EQ(InferenceGate::places_for(2), 1u);
  EXPECT_EQ(InferenceGate::places_for(8), 7u);
}

}  // namespace
}  // namespace tavo_embedderd
