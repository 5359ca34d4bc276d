/*
 * Connects to the supervisor over a socket once and forwards log lines to it as logs.insert
 * exchanges. A connected client shares one Connected state: the API client behind a fair mutex,
 * the executor, the limits and a count of pending forwards. spawn_log counts a line in, drops it
 * when the limit is reached, and otherwise spawns a detached forward coroutine. That coroutine
 * awaits log and counts the line out when it ends. log holds the mutex for the whole exchange, so
 * exchanges run one at a time, and bounds each exchange with a timer.
 */
#include "embedder_lib/proc_client.h"

#include "embedder_lib/config_env.h"

#include <atomic>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "embedder_lib/env.h"
#include "embedder_lib/fair_mutex.h"
#include "embedder_lib/logging/log.h"
#include "proc_sdk/openrpc_client.h"

namespace tavo_embedder_lib::proc_client {
namespace {

namespace asio = boost::asio;
using tavo_proc_sdk::openrpc_client::LogsInsertInput;
using tavo_proc_sdk::openrpc_client::LogsInsertOutput;
using tavo_proc_sdk::openrpc_client::OpenRpcError;
using tavo_proc_sdk::openrpc_client::TavoProcRPCAPIClient;

// The header's forward declarations must name Asio's own types.
static_assert(std::is_same_v<asio::awaitable<void>, asio::awaitable<void, asio::any_io_executor>>);

// Target name attached to every debug event from this file.
constexpr const char* kTarget = "tavo_embedder_lib::proc_client";

}  // namespace

struct ProcClient::Connected {
  Connected(TavoProcRPCAPIClient client, asio::any_io_executor executor, ProcClientLimits limits)
      : api(std::move(client)), executor(std::move(executor)), limits(limits) {}

  FairMutex mutex;  // guards `api`: one exchange at a time
  TavoProcRPCAPIClient api;
  asio::any_io_executor executor;
  ProcClientLimits limits;
  // Counts lines from admission in spawn_log until their forward coroutine ends; it is changed
  // from any thread through atomic operations only.
  std::atomic<std::size_t> pending_forwards{0};
};

namespace {

// One logs.insert exchange within the time limit; running out of time is one more failure.
asio::awaitable<std::expected<LogsInsertOutput, OpenRpcError>> insert_within_limit(
    const ProcClient::Connected& c, LogsInsertInput input) {
  using namespace asio::experimental::awaitable_operators;
  // The timer is made after the mutex is taken, so waiting in the queue does not count against the
  // exchange's time limit.
  asio::steady_timer timer(co_await asio::this_coro::executor, c.limits.exchange_time_limit);
  auto outcome =
      co_await (c.api.logs_insert(std::move(input)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(OpenRpcError::Timeout{
      fmt::format("logs.insert did not complete within {} ms", c.limits.exchange_time_limit.count())});
}

asio::awaitable<void> forward(std::shared_ptr<ProcClient> client, std::string src, std::string content,
                              std::vector<std::string> tags, ProcClient::Connected& c) {
  // Done gives the slot back in its destructor, so the count drops whether log returns or throws.
  struct Done {
    std::atomic<std::size_t>& pending;
    ~Done() { pending.fetch_sub(1, std::memory_order_acq_rel); }
  } done{c.pending_forwards};
  // The client is held by value for the whole task, which keeps Connected, and so c, alive while
  // the line waits and is sent.
  co_await client->log(std::move(src), std::move(content), std::move(tags));
}

}  // namespace

std::string supervisor_socket_path() {
  return config_env::supervisor_socket_path(config_env::Environment::process());
}

asio::awaitable<ProcClient> ProcClient::connect(ProcClientLimits limits) {
  std::string path = supervisor_socket_path();
  auto api = co_await TavoProcRPCAPIClient::connect_socket(path);
  if (!api) {
    // A failed connect is not reported to the caller: it only produces a debug event and a
    // standalone handle.
    TAVO_DEBUG(kTarget, "tavo_proc not available at {}: {} \u2014 running standalone", path, api.error());
    co_return ProcClient(nullptr);
  }
  TAVO_DEBUG(kTarget, "Connected to tavo_proc at {}", path);
  co_return ProcClient(
      std::make_shared<Connected>(std::move(*api), co_await asio::this_coro::executor, limits));
}

asio::awaitable<void> ProcClient::log(std::string src, std::string content,
                                      std::vector<std::string> tags) const {
  if (!client_) co_return;
  // The local copy keeps Connected alive across the suspensions below.
  const std::shared_ptr<Connected> c = client_;
  // The guard is held until return, so the next waiter starts only after this exchange's reply or
  // its timeout.
  const FairMutex::Guard held = co_await c->mutex.lock();
  LogsInsertInput input{
      .src = std::move(src),
      .content = std::move(content),
      .context_name = "core",
      .tags = std::move(tags),
  };
  auto inserted = co_await insert_within_limit(*c, std::move(input));
  // Failures, timeouts included, cost only a debug event; nothing reaches the caller.
  if (!inserted) TAVO_DEBUG(kTarget, "Failed to insert tavo_proc log: {}", inserted.error());
}

void spawn_log(std::shared_ptr<ProcClient> client, std::string src, std::string content,
               std::vector<std::string> tags) {
  if (!client || !client->client_) return;
  ProcClient::Connected& c = *client->client_;
  // fetch_add returns the earlier count, so with the default limit of 10000 the line that finds
  // 10000 already pending undoes its add and is dropped; taking the slot and checking it in one
  // atomic step stops two threads from both getting the last slot.
  if (c.pending_forwards.fetch_add(1, std::memory_order_acq_rel) >= c.limits.max_waiting_forwards) {
    c.pending_forwards.fetch_sub(1, std::memory_order_acq_rel);
    TAVO_DEBUG(kTarget, "Dropped tavo_proc log from {}: {} forwards already waiting", src,
               c.limits.max_waiting_forwards);
    return;
  }
  // c stays valid inside the spawned coroutine because the client moved into it owns the same
  // Connected.
  asio::co_spawn(c.executor, forward(std::move(client), std::move(src), std::move(content), std::move(tags), c),
                 asio::detached);
}

}  // namespace tavo_embedder_lib::proc_client
