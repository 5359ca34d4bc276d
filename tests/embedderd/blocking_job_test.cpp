// Blocking jobs awaited from the runtime: where they run, where the caller resumes, and how an
// abnormal end comes back.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "embedderd/blocking_job.h"

namespace tavo_embedderd {
namespace {

namespace asio = boost::asio;

// Thread ids seen before the await, inside the job and after resuming, each compared with the
// io_context's thread.
struct Threads {
  std::thread::id caller_before, job, caller_after;
};

TEST(BlockingJob, RunsOnThePoolAndResumesTheCallerOnItsOwnExecutor) {
  asio::io_context io;
  asio::thread_pool pool(1);
  // Learns the io_context thread's id by running one posted handler. restart() is needed because
  // run() returned when the work ran out, and the context must run again for the coroutine.
  const std::thread::id io_thread_id = [&] {
    std::promise<std::thread::id> id;
    auto f = id.get_future();
    asio::post(io, [&] { id.set_value(std::this_thread::get_id()); });
    io.run();
    io.restart();
    return f.get();
  }();
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Threads> {
        Threads t;
        t.caller_before = std::this_thread::get_id();
        t.job = co_await on_blocking_pool(pool, [] { return std::this_thread::get_id(); });
        t.caller_after = std::this_thread::get_id();
        co_return t;
      },
      asio::use_future);
  // Returns only once the coroutine has finished, so done.get() has its value ready.
  io.run();
  const Threads t = done.get();
  EXPECT_EQ(t.caller_before, io_thread_id);
  EXPECT_EQ(t.caller_after, io_thread_id);
  // The job ran on the pool's one thread, while the caller came back to the io thread.
  EXPECT_NE(t.job, io_thread_id);
  pool.join();
}

TEST(BlockingJob, AThrowingJobIsRethrownAtTheAwaitWithItsText) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        try {
          co_await on_blocking_pool(pool,
                                    []() -> int { throw std::runtime_error("loader failed"); });
        } catch (...) {
          // failure_text of the caught exception is expected to give the runtime_error's message.
          co_return failure_text(std::current_exception());
        }
        co_return "no failure";
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), "loader failed");
  // A thrown value that is not a std::exception, here an int, gives the fixed text "unknown
  // failure".
  EXPECT_EQ(failure_text(std::make_exception_ptr(42)), "unknown failure");
  pool.join();
}

}  // namespace
}  // namespace tavo_embedderd
