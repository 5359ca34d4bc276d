// Stopping listeners: the one-shot start-up stop, the latched final notification, the drain and
// the signal task.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "embedderd/http/listener.h"
#include "embedderd/http/router.h"
#include "embedderd/http/signal_task.h"
#include "embedderd/http/stop.h"
#include "http_test_support.h"

namespace tavo_embedderd::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const SocketAddress kLoopback{IpAddress::v4(127, 0, 0, 1), 0};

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
