/*
 * Owns one io_context and the threads that run it. create starts the workers, each calling run(),
 * and the work guard keeps run() from returning while no task is queued. Destroying Impl drops the
 * guard, stops the context and joins every worker.
 */
#include "embedderd/http/runtime.h"

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tavo_embedderd::http {

namespace asio = boost::asio;

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> workers;

  ~Impl() {
    // Releasing the guard and stopping the context make each worker's run() return, so the joins
    // below can finish.
    work.reset();
    io.stop();
    for (auto& worker : workers) {
      if (worker.joinable()) worker.join();
    }
  }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;
Runtime::~Runtime() = default;

std::expected<Runtime, std::error_code> Runtime::create(unsigned worker_threads) {
  auto impl = std::make_unique<Impl>();
  // Zero is raised to one thread, so the context always has a thread to run it.
  if (worker_threads == 0) worker_threads = 1;
  try {
    for (unsigned i = 0; i < worker_threads; ++i) {
      impl->workers.emplace_back([io = &impl->io] { io->run(); });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return Runtime(std::move(impl));
}

asio::io_context& Runtime::io() const { return impl_->io; }

unsigned Runtime::workers() const { return static_cast<unsigned>(impl_->workers.size()); }

}  // namespace tavo_embedderd::http
