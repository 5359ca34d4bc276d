// Forwarding through one ProcClient to the supervisor at TAVO_PROC_SOCKET (the stand-in):
//   supervisor.forwards: spawned forwards per second, one fresh connection each, against the
//     same exchange done by a bare blocking socket client;
//   supervisor.queued_wait: what each caller ahead adds to a queued caller's wait, against
//     one exchange awaited alone;
//   supervisor.mutex_handoff: a coroutine that queues on the fair mutex, takes it and hands
//     it on, against the same coroutine without the mutex.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "embedder_lib/fair_mutex.h"
#include "embedder_lib/proc_client.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tavo_embedder_lib::FairMutex;
using tavo_embedder_lib::proc_client::ProcClient;

constexpr int kForwards = 2000;
const std::string kContent = R"({"method":"embed","model":"bge-small","texts":3,"ms":4.2})";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run_threads(asio::io_context& io, int threads) {
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  for (auto& w : workers) w.join();
  io.restart();
}

std::shared_ptr<ProcClient> connect(asio::io_context& io) {
  std::shared_ptr<ProcClient> client;
  asio::co_spawn(io, ProcClient::connect(), [&](std::exception_ptr, ProcClient c) {
    client = std::make_shared<ProcClient>(std::move(c));
  });
  run_threads(io, 1);
  return client;
}

// The same exchange with blocking calls: connect, write, read to the end, close.
double bare_exchanges_per_second(const std::string& path, int count) {
  const std::string body = R"({"jsonrpc":"2.0","method":"logs.insert","params":{"src":"tavo_embedderd.usage.embed",)"
                           R"("content":"x","context_name":"core","tags":["tavo_embedderd","usage"]},"id":1})";
  const std::string request = "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nHost: localhost\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const auto start = Clock::now();
  char buf[4096];
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  return count / seconds_since(start);
}

asio::awaitable<void> awaited_forwards(std::shared_ptr<ProcClient> client, int count) {
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> tags{"tavo_embedderd", "usage"};
    co_await client->log("tavo_embedderd.usage.embed", kContent, std::move(tags));
  }
}

double handoff_seconds(int waiters) {
  asio::io_context io;
  FairMutex mutex;
  for (int i = 0; i < waiters; ++i) {
    asio::co_spawn(io, [&mutex]() -> asio::awaitable<void> { auto guard = co_await mutex.lock(); }, asio::detached);
  }
  const auto start = Clock::now();
  io.run();
  return seconds_since(start) / waiters;
}

// The same coroutines without the mutex.
double spawn_seconds(int posts) {
  asio::io_context io;
  for (int i = 0; i < posts; ++i) asio::co_spawn(io, []() -> asio::awaitable<void> { co_return; }, asio::detached);
  const auto start = Clock::now();
  io.run();
  return seconds_since(start) / posts;
}

}  // namespace

int main() {
  const char* path = std::getenv("TAVO_PROC_SOCKET");
  if (path == nullptr) {
    std::fprintf(stderr, "supervisor_bench: TAVO_PROC_SOCKET is not set\n");
    return 2;
  }
  asio::io_context io;
  auto client = connect(io);
  if (!client->connected()) {
    std::fprintf(stderr, "supervisor_bench: no supervisor at %s\n", path);
    return 1;
  }

  // Warm-up, then one exchange at a time, awaited.
  asio::co_spawn(io, awaited_forwards(client, 50), asio::detached);
  run_threads(io, 1);
  auto start = Clock::now();
  asio::co_spawn(io, awaited_forwards(client, kForwards / 4), asio::detached);
  run_threads(io, 1);
  const double one_exchange = seconds_since(start) / (kForwards / 4);

  // Every forward spawned at once from a request handler's point of view, on 4 workers.
  start = Clock::now();
  for (int i = 0; i < kForwards; ++i) spawn_log(client, "tavo_embedderd.usage.embed", kContent, {"tavo_embedderd", "usage"});
  run_threads(io, 4);
  const double spawned = seconds_since(start);

  const double bare = bare_exchanges_per_second(path, kForwards);
  const double forwards_per_second = kForwards / spawned;
  const double per_caller_ahead = spawned / kForwards;
  std::printf("supervisor.forwards: %.0f forwards/s (%.2f x bare-socket-client)\n", forwards_per_second,
              forwards_per_second / bare);
  std::printf("supervisor.queued_wait: %.1f us per caller ahead (%.2f x one-awaited-exchange)\n",
              per_caller_ahead * 1e6, per_caller_ahead / one_exchange);
  const double handoff = handoff_seconds(100000);
  std::printf("supervisor.mutex_handoff: %.3f us per queued coroutine (%.2f x unlocked-coroutine)\n", handoff * 1e6,
              handoff / spawn_seconds(100000));
  return 0;
}
