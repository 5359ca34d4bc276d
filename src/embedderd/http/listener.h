#pragma once
// Binding and serving the service's listening sockets.
//
//   auto listener = bind_listener(address);          // SO_REUSEADDR, the system's largest backlog
//   ListenerTask task = serve_listener(runtime, std::move(*listener), router, stop);
//   ...
//   stop.raise();                                     // or StopSender::send()
//   task.wait();                                      // every connection has ended
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <system_error>

#include "embedderd/http/body_budget.h"
#include "embedderd/http/ip_address.h"
#include "embedderd/http/router.h"
#include "embedderd/http/runtime.h"
#include "embedderd/http/stop.h"

namespace tavo_embedderd::http {

// The bytes of request bodies the process holds at once, over all its connections.
inline constexpr std::size_t kDefaultBodyBudget = 256 * 1024 * 1024;
// The largest request body read.
inline constexpr std::size_t kDefaultBodyLimit = 64 * 1024 * 1024;
// Bodies of declared length up to this size are small: they take their bytes beside larger
// bodies that wait, from a share of kSmallBodyShare that larger bodies leave them.
inline constexpr std::size_t kSmallBody = 1024 * 1024;
inline constexpr std::size_t kSmallBodyShare = 16 * 1024 * 1024;
// What HTTP/2 streams whose body waits for the budget may receive unasked (each up to the 64 KiB
// of its initial window); a stream that would need more than is left is refused.
inline constexpr std::size_t kWindowShare = 16 * 1024 * 1024;

// A body budget of `limit` bytes with the shares above (see body_budget.h).
std::shared_ptr<BodyBudget> make_body_budget(std::size_t limit = kDefaultBodyBudget);

// The bounds the service puts on one connection.
struct ServeOptions {
  // From the first byte of a request until it has arrived whole, and for writing its response;
  // also how long an idle connection is kept open between requests.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // After the stop: how long open connections may finish before they are cut.
  std::chrono::milliseconds drain_timeout = std::chrono::seconds(30);
  // The largest request body read; a larger one reaches the route as absent.
  std::size_t body_limit = kDefaultBodyLimit;
  // The request body bytes that all connections sharing it hold at once (see body_budget.h). One
  // per process, shared by its listeners; serve_listener makes one with make_body_budget() when
  // none is given.
  std::shared_ptr<BodyBudget> body_budget;
  // Streams one HTTP/2 connection may have open at once.
  std::uint32_t max_concurrent_streams = 100;
};

// A bound, listening TCP socket (non-blocking, closed on exec).
class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The address the operating system reports for the socket (the real port when bound to 0).
  SocketAddress local_address() const;
  // Hands the descriptor over; the listener no longer owns it.
  int release();

 private:
  friend std::expected<Listener, std::error_code> bind_listener(const SocketAddress&);
  explicit Listener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A socket of the address's family, SO_REUSEADDR on, IPv6-only left at the system default,
// bound and listening with the largest backlog the system allows (net.core.somaxconn), so that a
// burst of connections waits in the queue rather than for SYN retries; or the operating system's
// error unchanged.
std::expected<Listener, std::error_code> bind_listener(const SocketAddress& address);

// How a listener task ended when it did not end with success.
struct ListenerFailure {
  enum class Kind { Io, Panicked };
  Kind kind;
  std::string message;
};

class ListenerTask {
 public:
  explicit ListenerTask(std::future<std::expected<void, ListenerFailure>> done) : done_(std::move(done)) {}

  // Blocks until the listener has stopped and every connection has ended.
  std::expected<void, ListenerFailure> wait() { return done_.get(); }
  // Whether the task has ended within `timeout`; wait() then returns at once.
  bool wait_for(std::chrono::milliseconds timeout) const {
    return done_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::future<std::expected<void, ListenerFailure>> done_;
};

// Serves HTTP/1.1 and HTTP/2 (cleartext, prior knowledge) on `listener` until `stop` is raised
// and every open connection has ended. On the stop the connections already waiting in the listen
// queue are accepted and served like open ones, then the listening socket closes, so that later
// attempts are refused; idle HTTP/1.1 connections close, requests in flight finish, a connection
// that has not sent its first request yet gets a moment to send it, HTTP/2 connections send
// GOAWAY and let open streams finish; connections still open `drain_timeout` after the stop was
// raised are cut, and the calls they still await are cancelled (see RpcHttpRequest::cancel): the
// task ends once the connections are gone, which a running call delays until it ends, a queued
// one not at all.
ListenerTask serve_listener(Runtime& runtime, Listener listener, Router router, StopNotification stop,
                            ServeOptions options = {});

}  // namespace tavo_embedderd::http
