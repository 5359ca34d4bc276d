#pragma once
// Running a blocking job on the blocking pool from a coroutine on the runtime. Includes Asio:
// only for the .cpp files that await such jobs.
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavo_embedderd {

// Runs `job` on `pool` and resumes the awaiting coroutine on its own executor with the result.
// An exception thrown by the job, its abnormal end, is rethrown at the co_await.
template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> on_blocking_pool(boost::asio::thread_pool& pool,
                                                                    Job job) {
  using Result = std::invoke_result_t<Job&>;
  // Named, not temporaries of the co_await expression: g++ 12 destroys those twice.
  auto run = [job = std::move(job)]() mutable -> boost::asio::awaitable<Result> {
    co_return job();
  };
  auto spawned =
      boost::asio::co_spawn(pool.get_executor(), std::move(run), boost::asio::use_awaitable);
  co_return co_await std::move(spawned);
}

// What an abnormal end says about itself: the exception's text, or "unknown failure".
inline std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace tavo_embedderd
