// Stopping listeners: the one-shot start-up stop, the latched final notification, the drain and
// the signal task; and calls whose client has gone, which are not run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "embedderd/http/listener.h"
#include "embedderd/http/router.h"
#include "embedderd/http/signal_task.h"
#include "embedderd/http/stop.h"
#include "embedderd/inference_gate.h"
#include "h2_raw_client.h"
#include "http_test_support.h"

namespace tavo_embedderd::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const SocketAddress kLoopback{IpAddress::v4(127, 0, 0, 1), 0};

// A JSON-RPC route that enters a real InferenceGate as rpc_handler does: one model, one place,
// the granted calls run one by one on a thread of the route's own. A call records its body and
// answers with it; the body "hold" first waits for release(), every other call takes `cost`.
class GatedRoute {
 public:
  explicit GatedRoute(std::chrono::milliseconds cost = 0ms) : state_(std::make_shared<State>()) {
    state_->cost = cost;
    gate_ = std::make_shared<InferenceGate>(1, 1,
                                            [state = state_](std::move_only_function<void()> job) {
                                              std::lock_guard lock(state->mutex);
                                              state->jobs.push_back(std::move(job));
                                              state->changed.notify_all();
                                            });
    worker_ = std::thread([state = state_] { state->work(); });
  }
  // After the listener: runs what is left, then ends its thread.
  ~GatedRoute() {
    {
      std::lock_guard lock(state_->mutex);
      state_->held = false;
      state_->stopping = true;
      state_->changed.notify_all();
    }
    worker_.join();
  }

  RpcRoute route() {
    return [state = state_, gate = gate_](RpcHttpRequest request, RpcReplySink reply) {
      std::string body = request.body.value_or("");
      gate->enter(0, request.cancel,
                  [state, body, reply = std::move(reply),
                   mark = DropMark(state)](InferenceGate::Ticket) mutable {
                    mark.ran = true;
                    state->run(body);
                    reply(RpcHttpReply{200, "application/json", body});
                  });
      std::lock_guard lock(state->mutex);
      ++state->entered;
      state->changed.notify_all();
    };
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->held = false;
    state_->changed.notify_all();
  }
  // Calls that have entered the gate, begun to run, been destroyed unrun.
  bool wait_for_entered(std::size_t n) {
    return wait([&] { return state_->entered >= n; });
  }
  bool wait_for_ran(std::size_t n) {
    return wait([&] { return state_->ran.size() >= n; });
  }
  bool wait_for_dropped(std::size_t n) {
    return wait([&] { return state_->dropped >= n; });
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(state_->mutex);
    return state_->ran;
  }
  std::size_t dropped() {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::move_only_function<void()>> jobs;
    std::vector<std::string> ran;
    std::size_t entered = 0;
    std::size_t dropped = 0;
    bool held = true;
    bool stopping = false;
    std::chrono::milliseconds cost{0};

    void work() {
      std::unique_lock lock(mutex);
      for (;;) {
        changed.wait(lock, [&] { return !jobs.empty() || stopping; });
        if (jobs.empty()) return;
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
      }
    }
    void run(const std::string& body) {
      std::unique_lock lock(mutex);
      ran.push_back(body);
      changed.notify_all();
      if (body == "hold") {
        changed.wait(lock, [&] { return !held; });
      } else {
        lock.unlock();
        std::this_thread::sleep_for(cost);
      }
    }
  };
  // Travels with a call's job; counts it when the job is destroyed without having run.
  struct DropMark {
    std::shared_ptr<State> state;
    bool ran = false;
    explicit DropMark(std::shared_ptr<State> s) : state(std::move(s)) {}
    DropMark(DropMark&& other) noexcept : state(std::move(other.state)), ran(other.ran) {}
    ~DropMark() {
      if (!state || ran) return;
      std::lock_guard lock(state->mutex);
      ++state->dropped;
      state->changed.notify_all();
    }
  };

  template <class Predicate>
  bool wait(Predicate predicate) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, 5s, predicate);
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<InferenceGate> gate_;
  std::thread worker_;
};

std::string rpc_request(std::string_view body) {
  return "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// A connection with one JSON-RPC call sent.
Fd post_call(const SocketAddress& address, std::string_view body) {
  Fd fd = connect_to(address);
  send_all(fd, rpc_request(body));
  return fd;
}

struct Served {
  Runtime runtime;
  SocketAddress address;
  std::optional<ListenerTask> task;

  Served(Router router, StopNotification stop, ServeOptions options = {}, unsigned workers = 4)
      : runtime(*Runtime::create(workers)) {
    auto listener = bind_listener(kLoopback);
    EXPECT_TRUE(listener);
    address = listener->local_address();
    task.emplace(serve_listener(runtime, std::move(*listener), std::move(router), std::move(stop), options));
  }
};

TEST(StopNotification, IsLatchedAndWakesEveryWaiterOnce) {
  StopNotification stop;
  int before = 0, after = 0;
  stop.on_raise([&] { ++before; });
  EXPECT_FALSE(stop.raised());
  stop.raise();
  stop.raise();
  stop.on_raise([&] { ++after; });
  EXPECT_TRUE(stop.raised());
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
}

TEST(StartupStop, SendingOrDroppingTheSenderStops) {
  {
    StartupStop stop = make_startup_stop();
    StopSender moved = std::move(stop.sender);
    EXPECT_FALSE(stop.receiver.raised());  // a moved-from sender does nothing
    moved.send();
    EXPECT_TRUE(stop.receiver.raised());
  }
  StopNotification receiver;
  {
    StartupStop stop = make_startup_stop();
    receiver = stop.receiver;
  }
  EXPECT_TRUE(receiver.raised());
}

TEST(Listener, StartupListenerStopsOnItsSignalAndThePortCanBeBoundAgain) {
  StartupStop stop = make_startup_stop();
  Served served(startup_router(), stop.receiver);
  ASSERT_TRUE(request_once(served.address, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(served.task->wait_for(100ms));
  stop.sender.send();
  ASSERT_TRUE(served.task->wait_for(5s));
  EXPECT_TRUE(served.task->wait());
  EXPECT_FALSE(connect_to(served.address));  // refused from now on
  // SO_REUSEADDR: the final listener takes the same port at once.
  auto again = bind_listener(served.address);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(Listener, FinalListenerStopsWhenTheNotificationWasRaisedBeforeItWaits) {
  StopNotification stop;
  stop.raise();
  Served served(final_router(RecordingRoute().route()), stop);
  EXPECT_TRUE(served.task->wait_for(5s));
}

TEST(Listener, OneNotificationStopsEveryFinalListener) {
  StopNotification stop;
  Served first(startup_router(), stop);
  Served second(startup_router(), stop);
  stop.raise();
  EXPECT_TRUE(first.task->wait_for(5s));
  EXPECT_TRUE(second.task->wait_for(5s));
}

TEST(Listener, BindReportsTheOperatingSystemError) {
  auto taken = bind_listener(kLoopback);
  ASSERT_TRUE(taken);
  auto clash = bind_listener(taken->local_address());
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), std::error_code(EADDRINUSE, std::system_category()));
  EXPECT_FALSE(bind_listener({*IpAddress::parse("192.0.2.1"), 0}));  // not an address of this host
}

TEST(Listener, AcceptFailurePausesAndTheListenerGoesOn) {
  Served served(startup_router(), StopNotification());
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{5, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_storage storage;
  const socklen_t length = served.address.to_sockaddr(storage);

  // No descriptor can be made while the limit sits at the lowest free number: accept fails.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&storage), length), 0);
  std::this_thread::sleep_for(300ms);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  // The connection waited in the backlog and is served once accepting resumes.
  send_all(client, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto reply = read_reply(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);  // the 1-second pause
}

bool same_address(const sockaddr_storage& a, socklen_t a_length, const sockaddr_storage& b, socklen_t b_length) {
  return a_length == b_length && std::memcmp(&a, &b, a_length) == 0;
}

// The descriptor of this process (where the test's listener serves) at the other end of the
// client's connection; -1 when there is none.
int server_end_of(const Fd& client) {
  sockaddr_storage local{}, remote{};
  socklen_t local_length = sizeof local, remote_length = sizeof remote;
  if (::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(client.get(), reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0)
    return -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == client.get()) continue;
    // Only sockets have names; the descriptor is not touched otherwise, as it may be closing.
    sockaddr_storage name{}, peer{};
    socklen_t name_length = sizeof name, peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &name_length) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
        same_address(name, name_length, remote, remote_length) &&
        same_address(peer, peer_length, local, local_length)) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Every accepted socket sends small writes (HTTP/2 window updates, short answers) at once rather
// than holding them until the peer acknowledges what went before, on either protocol.
TEST(Listener, AcceptedSocketsSendWithoutDelay) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"HTTP/1.1", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"HTTP/2", h2::preface() + h2::headers(1, h2::request("GET", "/health"), true)},
  };
  Served served(startup_router(), StopNotification());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd client = connect_to(served.address);
    ASSERT_TRUE(client);
    send_all(client, c.request);
    // An answer has come back: the server's end is accepted and handed to its protocol.
    char byte = 0;
    ASSERT_EQ(::recv(client.get(), &byte, 1, 0), 1);
    const int server_end = server_end_of(client);
    ASSERT_GE(server_end, 0);
    int no_delay = 0;
    socklen_t length = sizeof no_delay;
    ASSERT_EQ(::getsockopt(server_end, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
    EXPECT_NE(no_delay, 0);
  }
}

TEST(Drain, IdleConnectionClosesAtOnceAndInFlightRequestFinishes) {
  RecordingRoute rpc;
  rpc.hold();
  StopNotification stop;
  Served served(final_router(rpc.route()), stop);

  Fd idle = connect_to(served.address);
  send_all(idle, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(read_reply(idle));  // now idle between requests
  Fd busy = connect_to(served.address);
  send_all(busy, "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(rpc.wait_for_calls(1));

  stop.raise();
  EXPECT_TRUE(closed_by_peer(idle));
  EXPECT_FALSE(served.task->wait_for(200ms));  // the request in flight holds the stop
  EXPECT_FALSE(connect_to(served.address));
  rpc.release();
  auto reply = read_reply(busy);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(closed_by_peer(busy));
  EXPECT_TRUE(served.task->wait_for(5s));
}

TEST(Drain, ConnectionsWaitingInTheListenQueueAreServedAndLaterOnesRefused) {
  RecordingRoute rpc;
  rpc.hold();
  StopNotification stop;
  // One worker, held by the first request: nothing else is accepted meanwhile.
  Served served(final_router(rpc.route()), stop, {}, /*workers=*/1);
  Fd busy = connect_to(served.address);
  send_all(busy, "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(rpc.wait_for_calls(1));
  std::vector<Fd> queued;
  for (int i = 0; i < 6; ++i) {
    queued.push_back(connect_to(served.address));  // completed by the kernel, in the queue
    ASSERT_TRUE(queued.back());
    send_all(queued.back(), "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  }
  // One more that sends its request only after the stop has been seen.
  Fd late_sender = connect_to(served.address);
  ASSERT_TRUE(late_sender);

  stop.raise();
  rpc.release();
  for (std::size_t i = 0; i < queued.size(); ++i) {
    auto reply = read_reply(queued[i]);
    ASSERT_TRUE(reply) << "queued connection " << i;
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->header("connection"), "close");
  }
  EXPECT_FALSE(connect_to(served.address));  // the queue was emptied and the socket closed
  std::this_thread::sleep_for(200ms);
  send_all(late_sender, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto late = read_reply(late_sender);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200u);
  ASSERT_TRUE(read_reply(busy));
  EXPECT_EQ(rpc.calls().size(), 7u);
  EXPECT_TRUE(served.task->wait_for(5s));
}

TEST(Drain, SilentNewConnectionIsClosedAfterAMomentNotAfterTheDrainBound) {
  StopNotification stop;
  Served served(startup_router(), stop);
  Fd silent = connect_to(served.address);
  ASSERT_TRUE(silent);
  std::this_thread::sleep_for(50ms);
  stop.raise();
  EXPECT_TRUE(served.task->wait_for(5s));  // the drain bound is 30 s
  EXPECT_TRUE(closed_by_peer(silent));
}

TEST(Drain, Http2SendsGoawayAndLetsOpenStreamsFinish) {
  RecordingRoute rpc;
  rpc.hold();
  StopNotification stop;
  Served served(final_router(rpc.route()), stop);
  H2Client client(served.address);
  const int id = client.submit("POST", "/rpc", std::string("{}"));
  ASSERT_TRUE(client.run_until([&] { return rpc.calls().size() == 1; }));

  stop.raise();
  ASSERT_TRUE(client.run_until([&] { return client.goaway_received(); }));
  EXPECT_EQ(client.goaway_last_stream(), id);
  EXPECT_FALSE(served.task->wait_for(100ms));
  rpc.release();
  ASSERT_TRUE(client.run_until_done());
  EXPECT_EQ(client.reply(id).status, 200u);
  EXPECT_EQ(client.reply(id).body, rpc.reply_body);
  EXPECT_TRUE(client.run_until([&] { return client.closed(); }));
  EXPECT_TRUE(served.task->wait_for(5s));
}

TEST(Drain, ConnectionsStillOpenAfterTheBoundAreCut) {
  ServeOptions options;
  options.drain_timeout = 200ms;
  StopNotification stop;
  Served served(startup_router(), stop, options);
  Fd partial = connect_to(served.address);
  send_all(partial, "GET /health HTTP/1.1\r\n");  // a request that never completes
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  stop.raise();
  EXPECT_TRUE(served.task->wait_for(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(closed_by_peer(partial));
}

TEST(Drain, CallsStillQueuedAtTheBoundAreDroppedAndTheStopEndsWithTheConnections) {
  struct Case {
    const char* name;
    // The held call ends during the drain (the queue then moves), or only once the connections
    // have been cut (as a run does that stops on its cancel).
    bool released_in_time;
  };
  constexpr std::size_t kHttp1 = 150, kHttp2 = 50;
  const auto bound = 500ms;
  for (const Case& c :
       {Case{"held call released in time", true}, Case{"held past the bound", false}}) {
    SCOPED_TRACE(c.name);
    GatedRoute calls(/*cost=*/50ms);
    ServeOptions options;
    options.drain_timeout = bound;
    StopNotification stop;
    Served served(final_router(calls.route()), stop, options);
    Fd held = post_call(served.address, "hold");
    ASSERT_TRUE(calls.wait_for_ran(1));
    std::vector<Fd> queued;
    for (std::size_t i = 0; i < kHttp1; ++i) queued.push_back(post_call(served.address, "queued"));
    H2Client h2(served.address);
    for (std::size_t i = 0; i < kHttp2; ++i) h2.submit("POST", "/rpc", std::string("queued"));
    ASSERT_TRUE(calls.wait_for_entered(1 + kHttp1 + kHttp2));

    const auto stopped = std::chrono::steady_clock::now();
    stop.raise();
    if (c.released_in_time) {
      std::this_thread::sleep_for(100ms);
      calls.release();
    } else {
      // Every queued client sees its connection cut at the bound ...
      for (const Fd& fd : queued) EXPECT_TRUE(closed_by_peer(fd));
      EXPECT_TRUE(h2.run_until([&] { return h2.closed(); }));
      EXPECT_TRUE(closed_by_peer(held));
      // ... and the held call's run then stops.
      calls.release();
    }
    // Once the connections are gone the stop is over, whatever was queued: run one by one the
    // queue would take 10 s.
    ASSERT_TRUE(served.task->wait_for(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, bound);
    const auto ran = calls.ran();
    EXPECT_EQ(ran.size() + calls.dropped(), 1 + kHttp1 + kHttp2);
    if (c.released_in_time) {
      auto reply = read_reply(held);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, "hold");
      EXPECT_LT(ran.size(), 1 + kHttp1 + kHttp2);
    } else {
      EXPECT_EQ(ran, (std::vector<std::string>{"hold"}));
    }
  }
}

TEST(AbandonedCall, IsNotRunAndTheCallsBehindItRunInOrder) {
  GatedRoute calls;
  ServedListener server(final_router(calls.route()));
  const SocketAddress& address = server.address();
  Fd held = post_call(address, "hold");
  ASSERT_TRUE(calls.wait_for_ran(1));

  // Queued behind the held call, one after the other; the first five are then abandoned.
  std::size_t entered = 1;
  auto queue = [&](auto send) {
    auto sent = send();
    EXPECT_TRUE(calls.wait_for_entered(++entered));
    return sent;
  };
  Fd closed = queue([&] { return post_call(address, "closed"); });
  Fd reset = queue([&] { return post_call(address, "reset"); });
  Fd half_closed = queue([&] { return post_call(address, "half-closed"); });
  H2Client h2(address);
  const int h2_stream =
      queue([&] { return h2.submit("POST", "/rpc", std::string("stream reset")); });
  auto h2_gone = std::make_unique<H2Client>(address);
  queue([&] { return h2_gone->submit("POST", "/rpc", std::string("h2 connection closed")); });
  // Two clients that stay: one that sends a pipelined request while its call waits (bytes to
  // read, not the end of the connection), and a plain one.
  Fd pipelining = queue([&] { return post_call(address, "pipelined"); });
  Fd live = queue([&] { return post_call(address, "live"); });
  send_all(pipelining, rpc_request("after pipelined"));

  closed = Fd();
  const linger abort_on_close{1, 0};
  ::setsockopt(reset.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  reset = Fd();
  ::shutdown(half_closed.get(), SHUT_WR);
  h2.reset(h2_stream);
  h2_gone.reset();
  // They leave the queue while the held call still runs.
  ASSERT_TRUE(calls.wait_for_dropped(5));
  EXPECT_EQ(calls.ran(), (std::vector<std::string>{"hold"}));

  calls.release();
  for (const auto& [fd, body] : {std::pair<const Fd&, std::string>{held, "hold"},
                                 {pipelining, "pipelined"},
                                 {live, "live"},
                                 {pipelining, "after pipelined"}}) {
    auto reply = read_reply(fd);
    ASSERT_TRUE(reply) << body;
    EXPECT_EQ(reply->body, body);
  }
  EXPECT_FALSE(read_reply(half_closed));  // closed without an answer
  EXPECT_EQ(calls.ran(),
            (std::vector<std::string>{"hold", "pipelined", "live", "after pipelined"}));
  EXPECT_EQ(calls.dropped(), 5u);
}

TEST(SignalTask, FirstSignalRaisesTheNotificationAndLaterOnesChangeNothing) {
  Runtime runtime = *Runtime::create(2);
  StopNotification stop;
  Served served(startup_router(), stop);
  signal_task(runtime, stop);
  EXPECT_FALSE(stop.raised());
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(served.task->wait_for(5s));
  EXPECT_TRUE(stop.raised());
  // Still caught: neither ends the process.
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(100ms);
  SUCCEED();
}

}  // namespace
}  // namespace tavo_embedderd::http
