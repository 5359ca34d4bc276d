#pragma once
// The asynchronous runtime: one I/O context run by a fixed number of worker threads. Listeners,
// connections, handlers and the signal task run on it.
#include <expected>
#include <memory>
#include <system_error>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tavo_embedderd::http {

class Runtime {
 public:
  // Starts `worker_threads` (at least 1) threads that run the context until the runtime ends.
  static std::expected<Runtime, std::error_code> create(unsigned worker_threads);

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  // Stops the context, joins the workers, then destroys every task still pending.
  ~Runtime();

  boost::asio::io_context& io() const;
  // The number of worker threads that run the context.
  unsigned workers() const;

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo_embedderd::http
