// HTTP/2 with prior knowledge on the same port, through an nghttp2 client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "embedderd/http/router.h"
#include "http_test_support.h"

namespace tavo_embedderd::http {
namespace {

using namespace testing;

TEST(Http2, ServesRoutesOnOneConnection) {
  RecordingRoute rpc;
  ServedListener server(final_router(rpc.route()));
  H2Client client(server.address());
  ASSERT_TRUE(client.connected());
  const int health = client.submit("GET", "/health");
  const int head = client.submit("HEAD", "/favicon.svg");
  const int missing = client.submit("GET", "/health/");
  const int wrong = client.submit("GET", "/rpc");
  const int options = client.submit("OPTIONS", "/rpc");
  const int post = client.submit("POST", "/rpc", std::string(100000, 'p'));
  ASSERT_TRUE(client.run_until_done());

  EXPECT_EQ(client.reply(health).status, 200u);
  EXPECT_EQ(client.reply(health).headers.at("content-type"), "application/json");
  EXPECT_TRUE(client.reply(health).body.starts_with(R"({"download_progress")"));
  EXPECT_EQ(client.reply(head).status, 200u);
  EXPECT_EQ(client.reply(head).headers.at("content-length"), "477");
  EXPECT_EQ(client.reply(head).body, "");
  EXPECT_EQ(client.reply(missing).status, 404u);
  EXPECT_EQ(client.reply(missing).headers.at("access-control-allow-origin"), "*");
  EXPECT_EQ(client.reply(wrong).status, 405u);
  EXPECT_EQ(client.reply(wrong).headers.at("allow"), "POST");
  EXPECT_EQ(client.reply(options).status, 200u);
  EXPECT_EQ(client.reply(options).headers.at("access-control-allow-headers"), "*");
  EXPECT_EQ(client.reply(post).body, rpc.reply_body);
  const auto calls = rpc.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, std::string(100000, 'p'));
  EXPECT_EQ(calls[0].peer_address, "127.0.0.1");
}

TEST(Http2, StreamsOfOneConnectionRunConcurrently) {
  RecordingRoute rpc;
  rpc.hold();
  ServedListener server(final_router(rpc.route()));
  H2Client client(server.address());
  const int a = client.submit("POST", "/rpc", std::string("a"));
  const int b = client.submit("POST", "/rpc", std::string("b"));
  client.run_until([] { return false; }, std::chrono::milliseconds(300));
  // Both calls are inside the route at once.
  EXPECT_TRUE(rpc.wait_for_calls(2));
  rpc.release();
  ASSERT_TRUE(client.run_until_done());
  EXPECT_EQ(client.reply(a).status, 200u);
  EXPECT_EQ(client.reply(b).status, 200u);
}

// A stream the client cancels while its call runs: the call still finishes, and its answer must
// not land on a stream opened after it whose call is still running.
TEST(Http2, CallOfACancelledStreamDoesNotAnswerLaterStreams) {
  // Calls return in the order they began, each once the test lets it.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int begun = 0;
    int allowed = 0;
    int returned = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto until = [&](auto predicate) {
    std::lock_guard lock(gate->mutex);
    return predicate(*gate);
  };
  auto allow = [&](int calls) {
    {
      std::lock_guard lock(gate->mutex);
      gate->allowed = calls;
    }
    gate->changed.notify_all();
  };
  ServedListener server(final_router(answering([gate](RpcHttpRequest request) {
    std::unique_lock lock(gate->mutex);
    const int ticket = ++gate->begun;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->allowed >= ticket; });
    ++gate->returned;
    return RpcHttpReply{200, "text/plain", request.body.value_or("<none>")};
  })));
  H2Client client(server.address());
  const int cancelled = client.submit("POST", "/rpc", std::string("first"));
  ASSERT_TRUE(client.run_until([&] { return until([](Gate& g) { return g.begun == 1; }); }));
  client.reset(cancelled);
  const int health = client.submit("GET", "/health");
  ASSERT_TRUE(client.run_until([&] { return client.reply(health).done; }));
  const int later = client.submit("POST", "/rpc", std::string("second"));
  ASSERT_TRUE(client.run_until([&] { return until([](Gate& g) { return g.begun == 2; }); }));
  allow(1);
  ASSERT_TRUE(client.run_until([&] { return until([](Gate& g) { return g.returned == 1; }); }));
  // Time for the cancelled call's answer to reach the connection.
  client.run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(client.reply(later).done);
  allow(2);
  ASSERT_TRUE(client.run_until_done());

  EXPECT_TRUE(client.reply(cancelled).reset);
  EXPECT_EQ(client.reply(health).status, 200u);
  EXPECT_EQ(client.reply(later).status, 200u);
  EXPECT_EQ(client.reply(later).body, "second");
  EXPECT_FALSE(client.closed());
}

TEST(Http2, BodyOverTheLimitReachesTheRouteAsAbsent) {
  RecordingRoute rpc;
  ServeOptions options;
  options.body_limit = 1000;
  ServedListener server(final_router(rpc.route()), options);
  H2Client client(server.address());
  const int over = client.submit("POST", "/rpc", std::string(1001, 'x'));
  const int at = client.submit("POST", "/rpc", std::string(1000, 'y'));
  ASSERT_TRUE(client.run_until_done());
  EXPECT_EQ(client.reply(over).status, 200u);
  EXPECT_EQ(client.reply(at).status, 200u);
  auto calls = rpc.calls();
  ASSERT_EQ(calls.size(), 2u);
  std::sort(calls.begin(), calls.end(), [](const auto& l, const auto& r) { return l.body < r.body; });
  EXPECT_EQ(calls[0].body, std::nullopt);
  EXPECT_EQ(calls[1].body, std::string(1000, 'y'));
}

TEST(Http2, GarbageAfterThePrefaceCostsOnlyThatConnection) {
  ServedListener server(startup_router());
  Fd fd = connect_to(server.address());
  send_all(fd, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, '\xff'));
  EXPECT_TRUE(closed_by_peer(fd));
  H2Client client(server.address());
  const int id = client.submit("GET", "/health");
  ASSERT_TRUE(client.run_until_done());
  EXPECT_EQ(client.reply(id).status, 200u);
}

TEST(Http2, RequestThatNeverCompletesIsResetWhileTheConnectionServesOthers) {
  RecordingRoute rpc;
  ServeOptions options;
  options.request_timeout = std::chrono::milliseconds(300);
  ServedListener server(final_router(rpc.route()), options);
  H2Client client(server.address());
  const int stuck = client.submit_unfinished("/rpc");
  // Keep the connection busy meanwhile.
  for (int i = 0; i < 8 && !client.reply(stuck).done; ++i) {
    const int health = client.submit("GET", "/health");
    ASSERT_TRUE(client.run_until([&] { return client.reply(health).done; }));
    EXPECT_EQ(client.reply(health).status, 200u);
    client.run_until([] { return false; }, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(client.reply(stuck).done);
  EXPECT_TRUE(client.reply(stuck).reset);
  EXPECT_FALSE(client.goaway_received());
  EXPECT_TRUE(rpc.calls().empty());
}

TEST(Http2, IdleConnectionIsClosedWithGoaway) {
  ServeOptions options;
  options.request_timeout = std::chrono::milliseconds(200);
  ServedListener server(startup_router(), options);
  H2Client client(server.address());
  const int id = client.submit("GET", "/health");
  ASSERT_TRUE(client.run_until_done());
  EXPECT_EQ(client.reply(id).status, 200u);
  EXPECT_TRUE(client.run_until([&] { return client.closed(); }, std::chrono::seconds(3)));
  EXPECT_TRUE(client.goaway_received());
}

TEST(Http2, HandlerFailureResetsOnlyItsStream) {
  ServedListener server(final_router(answering([](RpcHttpRequest) -> RpcHttpReply { throw std::runtime_error("boom"); })));
  H2Client client(server.address());
  const int failing = client.submit("POST", "/rpc", std::string("{}"));
  const int health = client.submit("GET", "/health");
  ASSERT_TRUE(client.run_until_done());
  EXPECT_TRUE(client.reply(failing).reset);
  EXPECT_EQ(client.reply(health).status, 200u);
}

}  // namespace
}  // namespace tavo_embedderd::http
