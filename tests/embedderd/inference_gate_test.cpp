// The gate where model calls wait: one call per model at a time in arrival order, a bounded
// number of calls running across models, tickets that come back however a call ends, and calls
// whose client has gone that leave unrun.
#include "embedderd/inference_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// Records which calls run and which are destroyed unrun, and keeps the tickets of those that run
// until the test lets a call end.
struct Calls {
  // Travels with a job; says so when the job is destroyed without having run.
  struct Mark {
    Calls* calls;
    std::string name;
    bool ran = false;
    Mark(Calls* c, std::string n) : calls(c), name(std::move(n)) {}
    Mark(Mark&& other) noexcept
        : calls(std::exchange(other.calls, nullptr)), name(std::move(other.name)), ran(other.ran) {}
    ~Mark() {
      if (calls != nullptr && !ran) calls->dropped.push_back(name);
    }
  };

  std::vector<std::string> started;
  std::vector<std::string> dropped;
  std::vector<std::optional<InferenceGate::Ticket>> held;
  InferenceGate::Job call(std::string name) {
    return [this, mark = Mark(this, std::move(name))](InferenceGate::Ticket ticket) mutable {
      mark.ran = true;
      started.push_back(mark.name);
      held.emplace_back(std::move(ticket));
    };
  }
  void end(std::size_t i) { held[i].reset(); }
};

using Names = std::vector<std::string>;

TEST(InferenceGate, CallsOnOneModelRunOneAtATimeInArrivalOrder) {
  Posted posted;
  // Before the calls, whose tickets go back to it.
  InferenceGate gate(2, 4, posted.post());
  Calls calls;
  for (const char* name : {"a", "b", "c"}) gate.enter(0, {}, calls.call(name));
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  EXPECT_EQ(calls.started, (Names{"a"}));
  // Another model is not held up by the queue on model 0.
  gate.enter(1, {}, calls.call("other"));
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  calls.end(0);
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  calls.end(2);
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  EXPECT_EQ(calls.started, (Names{"a", "other", "b", "c"}));
}

TEST(InferenceGate, PlacesBoundTheCallsRunningAcrossModelsOldestFirst) {
  Posted posted;
  // Before the calls, whose tickets go back to it.
  InferenceGate gate(5, 2, posted.post());
  Calls calls;
  for (std::size_t model = 0; model < 4; ++model) {
    gate.enter(model, {}, calls.call("m" + std::to_string(model)));
  }
  ASSERT_EQ(posted.jobs.size(), 2u);
  posted.run_next();
  posted.run_next();
  EXPECT_EQ(calls.started, (Names{"m0", "m1"}));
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
  gate.enter(0, {}, [](InferenceGate::Ticket) { throw std::runtime_error("inference failed"); });
  gate.enter(0, {}, calls.call("dropped"));
  gate.enter(0, {}, calls.call("runs"));
  EXPECT_THROW(posted.run_next(), std::runtime_error);
  // The next call was granted; dropping it unrun (the runtime ended) still passes the model on.
  ASSERT_EQ(posted.jobs.size(), 1u);
  {
    auto unrun = std::move(posted.jobs.front());
    posted.jobs.pop_front();
  }
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  EXPECT_EQ(calls.started, (Names{"runs"}));
}

TEST(InferenceGate, CancelledCallsLeaveTheQueueAtOnceAndTheRestKeepTheirOrder) {
  Posted posted;
  // Before the calls, whose tickets go back to it.
  InferenceGate gate(1, 1, posted.post());
  Calls calls;
  CancelSource cancel_c, cancel_e;
  gate.enter(0, {}, calls.call("a"));
  gate.enter(0, {}, calls.call("b"));
  gate.enter(0, cancel_c.token(), calls.call("c"));
  gate.enter(0, {}, calls.call("d"));
  gate.enter(0, cancel_e.token(), calls.call("e"));
  posted.run_next();
  cancel_e.cancel();
  cancel_c.cancel();
  // Gone while "a" still runs, without a place or the model being handed out.
  EXPECT_EQ(calls.dropped, (Names{"e", "c"}));
  EXPECT_TRUE(posted.jobs.empty());
  calls.end(0);
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  calls.end(1);
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  calls.end(2);
  EXPECT_TRUE(posted.jobs.empty());
  EXPECT_EQ(calls.started, (Names{"a", "b", "d"}));
  // The model is free again: a new call runs at once.
  gate.enter(0, {}, calls.call("f"));
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  EXPECT_EQ(calls.started.back(), "f");
}

TEST(InferenceGate, ACancelledCallThatHeldItsModelPassesTheModelOn) {
  Posted posted;
  // Before the calls, whose tickets go back to it.
  InferenceGate gate(2, 1, posted.post());
  Calls calls;
  CancelSource cancel_x;
  gate.enter(0, {}, calls.call("a"));
  posted.run_next();
  // "x" holds model 1 and waits for the one place; "y" waits for model 1 behind it.
  gate.enter(1, cancel_x.token(), calls.call("x"));
  gate.enter(1, {}, calls.call("y"));
  gate.enter(0, {}, calls.call("b"));
  cancel_x.cancel();
  EXPECT_EQ(calls.dropped, (Names{"x"}));
  EXPECT_TRUE(posted.jobs.empty());
  // "y" took over the model as "x" left, before "b" got model 0.
  calls.end(0);
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  calls.end(1);
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  EXPECT_EQ(calls.started, (Names{"a", "y", "b"}));
}

TEST(InferenceGate, ACallCancelledAsItsTurnComesIsSkipped) {
  struct Case {
    const char* name;
    bool cancel_before_enter;
  };
  for (const Case& c :
       {Case{"granted, not yet run", false}, Case{"cancelled before it entered", true}}) {
    SCOPED_TRACE(c.name);
    Posted posted;
    // Before the calls, whose tickets go back to it.
    InferenceGate gate(1, 1, posted.post());
    Calls calls;
    CancelSource cancel;
    if (c.cancel_before_enter) cancel.cancel();
    gate.enter(0, cancel.token(), calls.call("skipped"));
    gate.enter(0, {}, calls.call("next"));
    if (!c.cancel_before_enter) {
      ASSERT_EQ(posted.jobs.size(), 1u);
      cancel.cancel();
      EXPECT_TRUE(calls.dropped.empty());  // it has left the queue: only its turn can drop it
      posted.run_next();
    }
    EXPECT_EQ(calls.dropped, (Names{"skipped"}));
    // The model and place went on to the next call.
    ASSERT_EQ(posted.jobs.size(), 1u);
    posted.run_next();
    EXPECT_EQ(calls.started, (Names{"next"}));
  }
}

TEST(InferenceGate, ARunningCallHearsOfItsCancelOnlyThroughWhatItRegisters) {
  Posted posted;
  // Before the calls, whose tickets go back to it.
  InferenceGate gate(1, 1, posted.post());
  Calls calls;
  CancelSource cancel;
  int heard = 0;
  std::optional<CancelToken::Registration> registration;
  std::optional<InferenceGate::Ticket> ticket;
  gate.enter(0, cancel.token(), [&, token = cancel.token()](InferenceGate::Ticket t) {
    registration = token.on_cancel([&] { ++heard; });
    ticket.emplace(std::move(t));
  });
  gate.enter(0, {}, calls.call("behind"));
  posted.run_next();
  cancel.cancel();
  EXPECT_EQ(heard, 1);
  // The gate left the running call and the queue alone.
  EXPECT_TRUE(calls.dropped.empty());
  EXPECT_TRUE(posted.jobs.empty());
  ticket.reset();
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  EXPECT_EQ(calls.started, (Names{"behind"}));

  // Deregistered, it hears nothing more.
  CancelSource later;
  gate.enter(0, later.token(), [&, token = later.token()](InferenceGate::Ticket t) {
    registration = token.on_cancel([&] { ++heard; });
    registration.reset();
    ticket.emplace(std::move(t));
  });
  calls.end(0);
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  later.cancel();
  EXPECT_EQ(heard, 1);
}

TEST(InferenceGate, DroppedCallsAreDestroyedOutsideTheLock) {
  // A job's reply sink may do anything when it goes, enter the gate again included.
  Posted posted;
  InferenceGate gate(1, 1, posted.post());
  Calls calls;
  struct ReentersOnDrop {
    InferenceGate* gate;
    Calls* calls;
    ReentersOnDrop(InferenceGate* g, Calls* c) : gate(g), calls(c) {}
    ReentersOnDrop(ReentersOnDrop&& other) noexcept
        : gate(std::exchange(other.gate, nullptr)), calls(other.calls) {}
    ~ReentersOnDrop() {
      if (gate != nullptr) gate->enter(0, {}, calls->call("entered on drop"));
    }
  };
  gate.enter(0, {}, calls.call("a"));
  posted.run_next();
  CancelSource withdrawn, skipped;
  gate.enter(0, withdrawn.token(), [r = ReentersOnDrop(&gate, &calls)](InferenceGate::Ticket) {});
  withdrawn.cancel();
  calls.end(0);
  gate.enter(0, skipped.token(), [r = ReentersOnDrop(&gate, &calls)](InferenceGate::Ticket) {});
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  calls.end(1);
  skipped.cancel();
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();  // skipped: dropped, and so enters another call
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  EXPECT_EQ(calls.started, (Names{"a", "entered on drop", "entered on drop"}));
}

TEST(InferenceGate, TokensMayOutliveTheGateAndTheGateTheTokens) {
  Calls calls;
  CancelSource outlives;
  {
    Posted posted;
    InferenceGate gate(1, 1, posted.post());
    gate.enter(0, outlives.token(), calls.call("a"));
    {
      // A source that goes uncancelled leaves its call to run.
      CancelSource gone_first;
      gate.enter(0, gone_first.token(), calls.call("source gone"));
    }
    posted.run_next();
    calls.end(0);
    ASSERT_EQ(posted.jobs.size(), 1u);
    posted.run_next();
    calls.end(1);
  }
  EXPECT_EQ(calls.started, (Names{"a", "source gone"}));
  // The gate has gone: the cancel of a call it ran reaches nothing of it.
  outlives.cancel();
  EXPECT_TRUE(calls.dropped.empty());
}

TEST(InferenceGate, EveryCallRunsOrIsDroppedOnceWhileCancelsRace) {
  // Calls enter and are cancelled on several threads while a worker runs what is granted.
  constexpr int kThreads = 4;
  constexpr int kCalls = 300;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::move_only_function<void()>> jobs;
  bool entering_done = false;
  std::atomic<int> ran{0}, dropped{0};
  struct Outcome {
    std::atomic<int>* dropped;
    bool ran = false;
    explicit Outcome(std::atomic<int>* d) : dropped(d) {}
    Outcome(Outcome&& other) noexcept
        : dropped(std::exchange(other.dropped, nullptr)), ran(other.ran) {}
    ~Outcome() {
      if (dropped != nullptr && !ran) ++*dropped;
    }
  };
  {
    InferenceGate gate(2, 1, [&](std::move_only_function<void()> job) {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
      changed.notify_all();
    });
    std::thread worker([&] {
      for (;;) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !jobs.empty() || entering_done; });
        if (jobs.empty()) return;
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        job();
      }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          CancelSource cancel;
          gate.enter(static_cast<std::size_t>(i % 2), cancel.token(),
                     [&ran, outcome = Outcome(&dropped)](InferenceGate::Ticket) mutable {
                       outcome.ran = true;
                       ++ran;
                     });
          if ((i + t) % 2 == 0) cancel.cancel();
        }
      });
    }
    for (auto& caller : callers) caller.join();
    {
      std::lock_guard lock(mutex);
      entering_done = true;
      changed.notify_all();
    }
    worker.join();
  }
  EXPECT_EQ(ran + dropped, kThreads * kCalls);
  EXPECT_GE(ran, kThreads * kCalls / 2);  // every call that was not cancelled, at least
  EXPECT_GT(dropped, 0);
}

// The drain bound's cut, however late the handlers after it run: a call whose turn comes after
// the cut is dropped unrun, whether it had been granted before the cut, waited for its model or
// enters only then; the call running at the cut runs on.
TEST(InferenceGate, NoCallStartsAfterTheCut) {
  Posted posted;
  // Before the calls, whose tickets go back to it.
  InferenceGate gate(2, 1, posted.post());
  Calls calls;
  gate.enter(0, {}, calls.call("first"));
  gate.enter(1, {}, calls.call("second"));  // holds model 1, waits for the one place
  gate.enter(0, {}, calls.call("queued on 0"));
  gate.enter(1, {}, calls.call("queued on 1"));
  posted.run_next();
  // A cut still to come changes nothing.
  gate.cut_at(std::chrono::steady_clock::now() + std::chrono::hours(1));
  calls.end(0);
  ASSERT_EQ(posted.jobs.size(), 1u);
  posted.run_next();
  EXPECT_EQ(calls.started, (Names{"first", "second"}));
  // "second" ends after "queued on 0" has been granted, and the cut comes before that one runs.
  calls.end(1);
  ASSERT_EQ(posted.jobs.size(), 1u);
  gate.cut_at(std::chrono::steady_clock::now());
  // The earliest cut counts.
  gate.cut_at(std::chrono::steady_clock::now() + std::chrono::hours(1));
  while (!posted.jobs.empty()) posted.run_next();
  gate.enter(0, {}, calls.call("late"));
  while (!posted.jobs.empty()) posted.run_next();
  EXPECT_EQ(calls.started, (Names{"first", "second"}));
  EXPECT_EQ(calls.dropped, (Names{"queued on 0", "queued on 1", "late"}));
}

TEST(InferenceGate, LeavesOneWorkerFreeWhenThereIsMoreThanOne) {
  EXPECT_EQ(InferenceGate::places_for(1), 1u);
  EXPECT_EQ(InferenceGate::places_for(2), 1u);
  EXPECT_EQ(InferenceGate::places_for(8), 7u);
}

}  // namespace
}  // namespace tavo_embedderd
