#pragma once
// ProcClient: the daemon's handle on the process supervisor tavo_proc. Made once at start
// by `ProcClient::connect`, which probes the supervisor's socket once: connected, it holds
// the supervisor's API client behind a fair asynchronous mutex; otherwise the daemon runs
// standalone and the handle holds nothing. The mode never changes afterwards.
//
// `log` forwards one line as one "logs.insert" exchange, best effort: standalone it does
// nothing, and a failure costs the line and one DEBUG event, never an error to the caller.
// Exchanges run strictly one at a time, first come first served.
//
// This header keeps Asio out: `connect` and `log` return Asio awaitables, declared here
// only; a coroutine that awaits them includes <boost/asio/awaitable.hpp> itself. Code that
// only forwards lines uses `spawn_log`, which needs no Asio header at all.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace tavo_embedder_lib::proc_client {

// Bounds on forwarding that the supervisor exchange itself does not set.
struct ProcClientLimits {
  // One forwarding exchange (connect, request, whole reply) may take this long; past it
  // the exchange fails with OpenRpcError::Timeout and the line is dropped.
  std::chrono::milliseconds exchange_time_limit{5000};
  // At most this many `spawn_log` tasks may be pending (waiting for the mutex or in their
  // exchange) at once; a line past that is dropped.
  std::size_t max_waiting_forwards = 10000;
};

// The supervisor socket path from the environment, read now: TAVO_PROC_SOCKET when set and
// UTF-8 (used unchanged, even empty); else $HOME (or "/tmp") followed by
// "/tavo/var/sockets/tavo_proc/rpc.sock".
std::string supervisor_socket_path();

class ProcClient {
 public:
  struct Connected;

  // A standalone handle: `log` does nothing.
  ProcClient() = default;

  // Must be awaited on the runtime's io_context: its executor is kept for `spawn_log`.
  // Reads the socket path from the environment as it runs. Never fails.
  static boost::asio::awaitable<ProcClient, boost::asio::any_io_executor> connect(
      ProcClientLimits limits = {});

  // Forwards one line (src, content, tags); returns when its exchange is over, or at once
  // when standalone. Never fails. The ProcClient must outlive the awaited call.
  boost::asio::awaitable<void, boost::asio::any_io_executor> log(std::string src, std::string content,
                                                                 std::vector<std::string> tags) const;

  bool connected() const { return client_ != nullptr; }

 private:
  explicit ProcClient(std::shared_ptr<Connected> client) : client_(std::move(client)) {}

  friend void spawn_log(std::shared_ptr<ProcClient> client, std::string src, std::string content,
                        std::vector<std::string> tags);

  // Present: connected; absent: standalone. Shared by the forwarding tasks.
  std::shared_ptr<Connected> client_;
};

// Starts a detached task on the client's executor that runs `client->log(...)`, holding the
// client for its lifetime; returns at once. Standalone, or with `max_waiting_forwards`
// tasks already pending, the line is dropped here.
void spawn_log(std::shared_ptr<ProcClient> client, std::string src, std::string content,
               std::vector<std::string> tags);

}  // namespace tavo_embedder_lib::proc_client
