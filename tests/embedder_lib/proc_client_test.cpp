/*
 * Tests ProcClient, which forwards log lines to a supervisor over a socket as JSON-RPC logs.insert
 * requests, and FairMutex, an awaitable lock. connect probes the socket path taken from the
 * environment; with no supervisor the client stays standalone, and log returns without sending.
 * StandInSupervisor records each connection and request, and control tells it how to answer the
 * next ones. spawn_log queues a forward on the client's io_context; forwards run one exchange at a
 * time, and lines past a bound on waiting forwards are dropped. The FairMutex tests check
 * arrival-order hand-off, waiting without blocking the thread, and one holder at a time across
 * threads.
 */
#include "embedder_lib/proc_client.h"

#include <stdlib.h>

#include <atomic>
#include <optional>
#include <set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "../support/stand_in_supervisor.h"
#include "embedder_lib/fair_mutex.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using tavo_embedder_lib::FairMutex;
using tavo_embedder_lib::proc_client::ProcClient;
using tavo_embedder_lib::proc_client::ProcClientLimits;
using tavo_embedder_lib::proc_client::spawn_log;
using tavo_embedder_lib::proc_client::supervisor_socket_path;
using tavo_test::StandInSupervisor;

// Sets or removes an environment variable for one test (each test runs in its own process).
void set_env(const char* name, const char* value) {
  // Null removes the variable, which is a different case from setting it to an empty string.
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

// A set, valid-UTF-8 TAVO_PROC_SOCKET is used verbatim, even with spaces or when empty. Otherwise
// the path is built under HOME, which gives a path from the root when HOME is empty. When HOME is
// unset or not UTF-8, the path is built under /tmp instead.
TEST(ProcClientTest, SocketPathFromTheEnvironment) {
  const char* kNotUtf8 = "/x\xFF";
  const struct {
    const char* socket;
    const char* home;
    std::string path;
  } cases[] = {
      {nullptr, "/home/u", "/home/u/tavo/var/sockets/tavo_proc/rpc.sock"},
      {nullptr, nullptr, "/tmp/tavo/var/sockets/tavo_proc/rpc.sock"},
      {nullptr, "", "/tavo/var/sockets/tavo_proc/rpc.sock"},
      {nullptr, kNotUtf8, "/tmp/tavo/var/sockets/tavo_proc/rpc.sock"},
      {"/run/sup.sock", "/home/u", "/run/sup.sock"},
      {" rel/sock ", nullptr, " rel/sock "},
      {"", "/home/u", ""},
      {kNotUtf8, "/home/u", "/home/u/tavo/var/sockets/tavo_proc/rpc.sock"},
  };
  for (const auto& c : cases) {
    set_env("TAVO_PROC_SOCKET", c.socket);
    set_env("HOME", c.home);
    EXPECT_EQ(supervisor_socket_path(), c.path) << (c.socket ? c.socket : "-") << " " << (c.home ? c.home : "-");
  }
}

// Returns whether the probe reached a supervisor; the log call shows a standalone client doesn't
// hang or throw.
asio::awaitable<bool> connects(ProcClientLimits limits = {}) {
  auto client = co_await ProcClient::connect(limits);
  // (g++ 12 cannot keep a braced list of texts alive across co_await: name the vector.)
  std::vector<std::string> tags{"t"};
  co_await client.log("s", "c", std::move(tags));  // standalone: returns at once
  co_return client.connected();
}

TEST(ProcClientTest, RunsStandaloneWithoutASupervisor) {
  tavo_test::TempDir dir;
  // A 120-character file name makes the path longer than a socket address can hold.
  const std::string too_long = dir.path() + "/" + std::string(120, 's');
  // A path with nothing listening, an empty path and an over-long path each leave the client
  // standalone.
  for (const std::string& socket : {dir.path() + "/none.sock", std::string(), too_long}) {
    set_env("TAVO_PROC_SOCKET", socket.c_str());
    EXPECT_FALSE(tavo_test::run(connects())) << socket;
  }
  set_env("TAVO_PROC_SOCKET", nullptr);
  // With the variable unset, the default path lies inside an empty temporary directory, so nothing
  // listens there either.
  set_env("HOME", dir.path().c_str());
  EXPECT_FALSE(tavo_test::run(connects()));
}

TEST(ProcClientTest, ForwardsEachLineAsOneInsert) {
  StandInSupervisor sup;
  set_env("TAVO_PROC_SOCKET", sup.socket_path().c_str());
  tavo_test::run([]() -> asio::awaitable<void> {
    auto client = co_await ProcClient::connect();
    EXPECT_TRUE(client.connected());
    std::vector<std::string> init{"init"};
    co_await client.log("tavo_embedderd.init.model_load", "Loading embedder models...", std::move(init));
    co_await client.log("tavo_embedderd.usage.embed", R"({"method":"embed"})", {});
  }());
  // The probe's connection may be recorded after the inserts: it is told apart by its kind, while
  // the inserts, one exchange at a time, keep their order.
  std::vector<nlohmann::json> probes, requests;
  for (auto& record : sup.wait_for_records(3)) {
    (record["kind"] == "empty" ? probes : requests).push_back(std::move(record));
  }
  EXPECT_EQ(probes.size(), 1u);
  ASSERT_EQ(requests.size(), 2u);
  // Request ids start at 1 and rise with each request, context_name is always "core", and an empty
  // tag list is sent as [].
  EXPECT_EQ(requests[0]["body"],
            R"({"jsonrpc":"2.0","method":"logs.insert","params":{"src":"tavo_embedderd.init.model_load",)"
            R"("content":"Loading embedder models...","context_name":"core","tags":["init"]},"id":1})");
  EXPECT_EQ(requests[1]["body"],
            R"({"jsonrpc":"2.0","method":"logs.insert","params":{"src":"tavo_embedderd.usage.embed",)"
            R"("content":"{\"method\":\"embed\"}","context_name":"core","tags":[]},"id":2})");
}

TEST(ProcClientTest, FailuresCostOnlyTheLine) {
  StandInSupervisor sup;
  set_env("TAVO_PROC_SOCKET", sup.socket_path().c_str());
  tavo_test::run([&]() -> asio::awaitable<void> {
    // The 300 ms limit keeps the "silent" case short.
    auto client = co_await ProcClient::connect({.exchange_time_limit = 300ms});
    // Error replies, a hang-up, a 503 status and silence must each cost only their own line; the
    // client stays connected for the next one.
    for (const json& control : {json{{"mode", "error"}}, json{{"mode", "close"}},
                                json{{"mode", "status"}, {"status", 503}}, json{{"mode", "silent"}},
                                json{{"mode", "ok"}}}) {
      sup.control(control);
      const auto started = std::chrono::steady_clock::now();
      std::vector<std::string> tags{"t"};
      co_await client.log("s", control.dump(), std::move(tags));
      // A supervisor that never answers costs the time limit, not more.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << control.dump();
    }
    EXPECT_TRUE(client.connected());
  }());
  const auto requests = sup.requests();
  ASSERT_EQ(requests.size(), 4u);  // "close" hangs up before the request is read
  // The "close" line still used an id, so the fifth line is sent with id 5 even though only four
  // requests were recorded.
  EXPECT_EQ(json::parse(requests.back()["body"].get<std::string>())["id"], 5);
}

// Connects a ProcClient on `io`, running it until the probe is done.
std::shared_ptr<ProcClient> connect_on(asio::io_context& io, ProcClientLimits limits = {}) {
  std::shared_ptr<ProcClient> client;
  // The completion handler stores the connected client; the exception pointer is ignored.
  asio::co_spawn(io, ProcClient::connect(limits), [&](std::exception_ptr, ProcClient c) {
    client = std::make_shared<ProcClient>(std::move(c));
  });
  io.run();
  // run leaves the context stopped once its work is done, so it must be restarted before it can
  // run again.
  io.restart();
  return client;
}

// Runs `io` on four threads until its work is done.
void run_workers(asio::io_context& io) {
  std::vector<std::thread> workers;
  // Each run returns once no work is left, so the joins wait until every queued forward has
  // finished.
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });
  for (auto& w : workers) w.join();
}

TEST(ProcClientTest, SpawnedForwardsRunOneAtATime) {
  StandInSupervisor sup;
  constexpr double kDelay = 0.03;
  // Each answer comes 30 ms after its request, so serial forwards must arrive at least 27 ms
  // apart, which allows 10% timing slack.
  sup.control({{"mode", "ok"}, {"delay_ms", kDelay * 1000}});
  set_env("TAVO_PROC_SOCKET", sup.socket_path().c_str());
  asio::io_context io;
  auto client = connect_on(io);
  ASSERT_TRUE(client->connected());
  constexpr int kLines = 12;
  // Nothing runs yet; all twelve forwards start only when the four workers run the context.
  for (int i = 0; i < kLines; ++i) spawn_log(client, "tavo_embedderd.usage.embed", std::to_string(i), {"usage"});
  run_workers(io);

  const auto requests = sup.requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kLines));
  std::set<int> ids;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ids.insert(json::parse(requests[i]["body"].get<std::string>())["id"].get<int>());
    // Each request arrives only after the previous one was answered (the stand-in answers
    // `kDelay` after a request came in).
    if (i > 0) {
      EXPECT_GE(requests[i]["received_at"].get<double>() - requests[i - 1]["received_at"].get<double>(),
                kDelay * 0.9);
    }
  }
  // Twelve distinct ids show that no two forwards shared an id.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kLines));
}

TEST(ProcClientTest, LinesPastThePendingBoundAreDropped) {
  StandInSupervisor sup;
  sup.control({{"mode", "ok"}, {"delay_ms", 50}});
  set_env("TAVO_PROC_SOCKET", sup.socket_path().c_str());
  asio::io_context io;
  // With room for three waiting forwards, three of the six lines are dropped when they are queued.
  auto client = connect_on(io, {.max_waiting_forwards = 3});
  // Nothing runs until the workers start: all six are pending at once.
  for (int i = 0; i < 6; ++i) spawn_log(client, "s", std::to_string(i), {});
  run_workers(io);
  EXPECT_EQ(sup.requests().size(), 3u);
  // Finished forwards free their places.
  io.restart();
  // After the earlier forwards finish, a new line is accepted again.
  spawn_log(client, "s", "again", {});
  run_workers(io);
  EXPECT_EQ(sup.requests().size(), 4u);
}

TEST(ProcClientTest, SpawnedForwardStandaloneSendsNothing) {
  tavo_test::TempDir dir;
  set_env("TAVO_PROC_SOCKET", (dir.path() + "/none.sock").c_str());
  asio::io_context io;
  auto client = connect_on(io);
  EXPECT_FALSE(client->connected());
  spawn_log(client, "s", "c", {"t"});
  spawn_log(nullptr, "s", "c", {"t"});
  // Neither a standalone client nor a null client queues any work, so polling runs no handlers.
  EXPECT_EQ(io.poll(), 0u);  // no task was started
}

TEST(FairMutexTest, WaitersAreServedInArrivalOrderWithoutBarging) {
  asio::io_context io;
  FairMutex mutex;
  std::optional<FairMutex::Guard> held;
  std::vector<int> order;
  // The guard is kept in held, outside the coroutine, so the lock stays taken until the test
  // resets it.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { held.emplace(co_await mutex.lock()); }, asio::detached);
  io.poll();
  ASSERT_TRUE(held.has_value());
  auto waiter = [&](int i) {
    asio::co_spawn(
        io,
        [&order, &mutex, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);
          // Hold it across a suspension.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        },
        asio::detached);
    io.restart();
    io.poll();  // now queued
  };
  for (int i = 0; i < 5; ++i) waiter(i);
  EXPECT_TRUE(order.empty());
  held.reset();
  // After the release, a waiter that arrives while the lock has no holder must still queue behind
  // 0 to 4 and not take the lock first.
  waiter(99);  // arrives after the release, so it queues behind the others
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
}

// On one thread, the second locker waits while the first holds the lock for 100 ms. The third task
// sets the flag after 10 ms, which can happen only if waiting for the lock leaves the thread free
// to run other work.
TEST(FairMutexTest, WaitingDoesNotBlockTheThread) {
  asio::io_context io;  // one thread only
  FairMutex mutex;
  bool other_work_done = false;
  bool saw_other_work = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
        co_await t.async_wait(asio::use_awaitable);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        saw_other_work = other_work_done;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(asio::use_awaitable);
        other_work_done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(saw_other_work);
}

TEST(FairMutexTest, OneHolderAtATimeAcrossThreads) {
  asio::thread_pool pool(4);
  FairMutex mutex;
  // Each task splits its read and write of counter around a post, so two holders at once would
  // lose increments and the final count would fall short of 400.
  int counter = 0;  // guarded by the mutex only
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  constexpr int kTasks = 400;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    done.push_back(asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          const int now = holders.fetch_add(1) + 1;
          int seen = most.load();
          // Raises most to now unless another thread has already stored a higher value; a failed
          // exchange reloads seen and the loop checks again.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          const int before = counter;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          counter = before + 1;
          holders.fetch_sub(1);
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  pool.join();
  EXPECT_EQ(counter, kTasks);
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
