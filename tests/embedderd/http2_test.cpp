// HTTP/2 with prior knowledge on the same port, through an nghttp2 client.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "embedderd/http/router.h"
#include "h2_raw_client.h"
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

// A connection that has sent its preface and SETTINGS but no request when the stop comes gets
// the moment HTTP/1.1 gives a first request: one that arrives within it is served and the
// GOAWAY covers it; without one the GOAWAY follows the moment, and the stop does not wait for
// the drain bound.
TEST(Http2, StopGivesAConnectionWithoutARequestYetAMomentToBeginIt) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string request;  // sent 300 ms after the stop; empty: nothing is
    std::optional<std::string> body;  // what the route gets, when it is called
  };
  const Case cases[] = {
      {"GET", h2::headers(1, h2::request("GET", "/health"), true), std::nullopt},
      {"POST, its body in DATA",
       h2::headers(1, h2::request("POST", "/rpc"), false) + h2::frame(h2::kData, h2::kEndStream, 1, "{}"), "{}"},
      {"no request", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRoute rpc;
    ServedListener server(final_router(rpc.route()));
    RawH2Client client(server.address());
    ASSERT_TRUE(client.connected());
    client.send(h2::preface());
    client.run_until([] { return false; }, 200ms);  // the server's SETTINGS arrive
    server.stop();
    client.run_until([&] { return client.goaway().has_value(); }, 300ms);
    if (c.request.empty()) {
      ASSERT_TRUE(client.run_until([&] { return client.goaway().has_value(); }));
      EXPECT_EQ(client.goaway()->last_stream_id, 0u);
    } else {
      EXPECT_FALSE(client.goaway()) << "GOAWAY before the grace ended";
      client.send(c.request);
      ASSERT_TRUE(client.run_until([&] { return client.stream(1).ended; }));
      EXPECT_EQ(client.stream(1).status, 200u);
      ASSERT_TRUE(client.run_until([&] { return client.goaway().has_value(); }));
      EXPECT_EQ(client.goaway()->last_stream_id, 1u);
      if (c.body) {
        const auto calls = rpc.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].body, c.body);
      }
    }
    EXPECT_TRUE(client.run_until_closed());
    EXPECT_TRUE(server.stopped_within(5s));
  }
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

// --- Clients that break the rules, with raw frames ---------------------------------------------

// POST /rpc whose header list, counted as HTTP/2 counts it (name, value and 32 per field), comes
// to `size` octets: the four request fields make 178, one more field fills the rest.
std::string request_of_list_size(std::size_t size) {
  return h2::request("POST", "/rpc") + h2::literal("x-fill", std::string(size - 178 - 6 - 32, 'f'));
}

std::string repeated(const std::string& part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

TEST(Http2Hostile, DecodedHeaderListIsBoundedAndTheConnectionServesOn) {
  struct Case {
    const char* name;
    std::string block;
    unsigned status;
  };
  std::string small_fields = h2::request("POST", "/rpc");
  for (int i = 0; i < 100; ++i)
    small_fields += h2::literal("x-field-" + std::to_string(i), std::string(60, 'v'));
  const Case cases[] = {
      {"at the bound", request_of_list_size(8192), 200},
      {"one octet over", request_of_list_size(8193), 431},
      {"many small fields", small_fields, 431},
      // About 64 KB on the wire that decode to about 240 MB: one 4 KB field added to the
      // dynamic table, then referenced 60,000 times.
      {"one indexed field referenced 60,000 times",
       h2::request("POST", "/rpc") + h2::literal("x-big", std::string(4000, 'b'), /*index=*/true) +
           repeated(h2::indexed(62), 60000),
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRoute rpc;
    ServedListener server(final_router(rpc.route()));
    RawH2Client client(server.address());
    ASSERT_TRUE(client.connected());
    client.send(h2::preface() + h2::headers(1, c.block, /*end_stream=*/true));
    ASSERT_TRUE(client.run_until([&] { return client.stream(1).ended; }));
    EXPECT_EQ(client.stream(1).status, c.status);
    // The next stream on the same connection is served.
    client.send(h2::headers(3, h2::request("GET", "/health"), true));
    ASSERT_TRUE(client.run_until([&] { return client.stream(3).ended; }));
    EXPECT_EQ(client.stream(3).status, 200u);
    EXPECT_FALSE(client.goaway());
    const auto calls = rpc.calls();
    if (c.status == 200) {
      ASSERT_EQ(calls.size(), 1u);
      ASSERT_EQ(calls[0].headers.size(), 1u);
      EXPECT_EQ(calls[0].headers[0].second.size(), 8192u - 216u);
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

// The most a socket's send buffer may grow to here.
std::size_t largest_send_buffer() {
  std::ifstream file("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t low = 0, initial = 0, most = 0;
  if (file >> low >> initial >> most) return most;
  return 4 << 20;
}

// A client that asks for more answers than the sockets can hold (1 MiB each) and reads none of
// them, so that the server's write waits for good: the connection is closed within the request
// bound, whether a request is still half sent (its reset cannot be written either) or not.
TEST(Http2Hostile, ClientThatStopsReadingIsClosedWithinTheBound) {
  for (const bool half_sent : {false, true}) {
    SCOPED_TRACE(half_sent ? "with a POST half sent" : "with every request complete");
    RecordingRoute rpc;
    rpc.reply_body = std::string(1 << 20, 'r');
    ServeOptions options;
    options.request_timeout = std::chrono::milliseconds(300);
    options.drain_timeout = std::chrono::seconds(30);
    ServedListener server(final_router(rpc.route()), options);
    RawH2Client client(server.address(), /*receive_buffer=*/4096);
    ASSERT_TRUE(client.connected());
    // Windows large enough that only the socket holds the answers back.
    std::string out = h2::preface({{0x4 /*INITIAL_WINDOW_SIZE*/, 0x7fffffff}}) +
                      h2::window_update(0, 0x7fffffff - 65535);
    std::uint32_t id = 1;
    if (half_sent) {
      out += h2::headers(id, h2::request("POST", "/rpc"), /*end_stream=*/false);
      id += 2;
    }
    const int kAnswers = static_cast<int>(largest_send_buffer() >> 20) + 4;
    for (int i = 0; i < kAnswers; ++i, id += 2)
      out += h2::headers(id, h2::request("POST", "/rpc"), true);
    client.send(out);
    ASSERT_TRUE(rpc.wait_for_calls(kAnswers));
    // Several bounds pass, while the client still sends now and then (so the connection is not
    // idle); the connection must be gone by then, so stopping the server does not wait for it to
    // drain (which would take the 30-second drain bound).
    for (int i = 0; i < 10; ++i) {
      client.send(h2::frame(h2::kPing, 0, 0, "keepbusy"));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    server.stop();
    EXPECT_TRUE(server.stopped_within(std::chrono::seconds(5)));
    // What the sockets still held arrives, then the end, before all answers are complete.
    EXPECT_TRUE(client.run_until_closed(std::chrono::seconds(10)));
    int complete = 0;
    for (const auto& [stream_id, stream] : client.streams()) complete += stream.ended ? 1 : 0;
    EXPECT_LT(complete, kAnswers);
  }
}

// 300 requests in one burst before the client has seen the server's SETTINGS: the streams over
// the limit of 100 are refused one by one, every other is answered, and the connection goes on.
// The client may acknowledge the SETTINGS it has not yet seen.
TEST(Http2Hostile, StreamsOverTheLimitAreRefusedAndTheOthersAnswered) {
  for (const bool early_ack : {false, true}) {
    SCOPED_TRACE(early_ack ? "acknowledged in the burst" : "acknowledged after the burst");
    ServedListener server(startup_router());
    RawH2Client client(server.address(), 0, /*acknowledge_settings=*/!early_ack);
    ASSERT_TRUE(client.connected());
    std::string burst = h2::preface();
    if (early_ack) burst += h2::frame(h2::kSettings, h2::kAck, 0);
    constexpr std::uint32_t kStreams = 300;
    for (std::uint32_t i = 0; i < kStreams; ++i)
      burst += h2::headers(1 + 2 * i, h2::request("GET", "/health"), true);
    client.send(burst);
    auto settled = [&](std::uint32_t id) {
      const auto it = client.streams().find(id);
      return it != client.streams().end() && (it->second.ended || it->second.reset);
    };
    ASSERT_TRUE(client.run_until([&] {
      for (std::uint32_t i = 0; i < kStreams; ++i) {
        if (!settled(1 + 2 * i)) return false;
      }
      return true;
    }));
    std::uint32_t answered = 0;
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      const auto& stream = client.streams().at(1 + 2 * i);
      SCOPED_TRACE(1 + 2 * i);
      if (stream.reset) {
        EXPECT_EQ(*stream.reset, h2::kRefusedStream);
        EXPECT_GE(i, 100u) << "one of the first 100 streams was refused";
      } else {
        EXPECT_EQ(stream.status, 200u);
        ++answered;
      }
    }
    EXPECT_GE(answered, 100u);
    EXPECT_FALSE(client.goaway());
    const std::uint32_t next = 1 + 2 * kStreams;
    client.send(h2::headers(next, h2::request("GET", "/health"), true));
    ASSERT_TRUE(client.run_until([&] { return client.stream(next).ended; }));
    EXPECT_EQ(client.stream(next).status, 200u);
  }
}

// SETTINGS acknowledgements other than the one the client owes, each in one read with requests
// after it: the session ends with GOAWAY PROTOCOL_ERROR at that frame, as nghttp2 alone would end
// it, and no request after it is served. Before a second acknowledgement, which only this side
// can tell from the first, requests are served and their answers go out before the GOAWAY.
TEST(Http2Hostile, SettingsAcknowledgementsOutOfPlaceEndTheSession) {
  const std::string ack = h2::frame(h2::kSettings, h2::kAck, 0);
  const std::string magic(h2::preface().substr(0, 24));
  const auto get = [](std::uint32_t id) { return h2::headers(id, h2::request("GET", "/health"), true); };
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t last_stream;  // in the GOAWAY; the streams up to it are answered, none after
  };
  const Case cases[] = {
      {"a second acknowledgement", h2::preface() + get(1) + ack + get(3) + ack + get(5) + get(7), 3},
      {"an acknowledgement on a stream", h2::preface() + h2::frame(h2::kSettings, h2::kAck, 5) + get(1), 0},
      {"an acknowledgement before the client's SETTINGS",
       magic + ack + h2::frame(h2::kSettings, 0, 0) + get(1) + get(3), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedListener server(startup_router());
    RawH2Client client(server.address(), 0, /*acknowledge_settings=*/false);
    ASSERT_TRUE(client.connected());
    client.send(c.bytes);
    EXPECT_TRUE(client.run_until_closed());
    EXPECT_TRUE(client.goaway());
    if (client.goaway()) {
      EXPECT_EQ(client.goaway()->code, h2::kProtocolError);
      EXPECT_EQ(client.goaway()->last_stream_id, c.last_stream);
    }
    std::vector<std::uint32_t> answered;
    for (const auto& [id, stream] : client.streams()) {
      if (stream.status == 0) continue;
      answered.push_back(id);
      EXPECT_TRUE(stream.ended) << id;
    }
    std::vector<std::uint32_t> expected;
    for (std::uint32_t id = 1; id <= c.last_stream; id += 2) expected.push_back(id);
    EXPECT_EQ(answered, expected);
  }
}

// Frames that each cost the server work (an acknowledgement to queue, a stream to set up and
// drop), sent while the client reads what comes back: past the connection's budget the session
// ends with GOAWAY ENHANCE_YOUR_CALM; within it the connection serves on.
TEST(Http2Hostile, FloodsEndWithEnhanceYourCalm) {
  struct Case {
    const char* name;
    std::function<std::string(std::uint32_t)> frames;  // the i-th unit of the flood
    std::uint32_t count;
    bool ends;
  };
  const auto ping = [](std::uint32_t) { return h2::frame(h2::kPing, 0, 0, "12345678"); };
  const Case cases[] = {
      {"PING", ping, 2000, true},
      {"SETTINGS", [](std::uint32_t) { return h2::frame(h2::kSettings, 0, 0); }, 2000, true},
      {"streams opened and reset at once",
       [](std::uint32_t i) {
         const std::uint32_t id = 1 + 2 * i;
         return h2::headers(id, h2::request("GET", "/health"), /*end_stream=*/false) +
                h2::rst_stream(id, h2::kCancel);
       },
       3000, true},
      {"a few PINGs", ping, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedListener server(startup_router());
    RawH2Client client(server.address());
    ASSERT_TRUE(client.connected());
    client.send(h2::preface());
    for (std::uint32_t i = 0; i < c.count && !client.closed();) {
      std::string batch;
      for (const std::uint32_t end = std::min(c.count, i + 100); i < end; ++i) batch += c.frames(i);
      client.send(batch);
      client.read_arrived();
    }
    if (c.ends) {
      EXPECT_TRUE(client.run_until([&] { return client.goaway().has_value(); }));
      ASSERT_TRUE(client.goaway());
      EXPECT_EQ(client.goaway()->code, h2::kEnhanceYourCalm);
      EXPECT_TRUE(client.run_until_closed());
    } else {
      const std::uint32_t id = 1;
      client.send(h2::headers(id, h2::request("GET", "/health"), true));
      ASSERT_TRUE(client.run_until(
          [&] { return client.stream(id).ended && client.ping_acks() == c.count; }));
      EXPECT_EQ(client.stream(id).status, 200u);
      EXPECT_FALSE(client.goaway());
    }
  }
}

// What the process holds in memory now, in bytes.
std::size_t resident_bytes() {
  std::ifstream file("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  file >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Waits until `holds` holds, for what another thread does at its own pace; whether it did.
template <class Predicate>
bool eventually(Predicate holds, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return holds();
}

// Waits until the budget has every byte back (a connection's last bytes go back as it ends).
bool budget_empties(const BodyBudget& budget) {
  return eventually([&] { return budget.in_use() == 0; });
}

// A 1 MiB answer that the client's flow-control windows keep from going out, while the client
// sends GET /health every 100 ms: held by its own stream's window, that stream alone is reset
// within a few request bounds (300 ms) and its body's budget bytes go back, however many other
// answers go out meanwhile; held by the connection's window, which holds every answer, the
// connection closes, however many answer heads still go out.
TEST(Http2Hostile, AnswerThatMakesNoProgressEndsWithinTheBound) {
  for (const bool stream_window : {true, false}) {
    SCOPED_TRACE(stream_window ? "the stream's window is shut" : "the connection's window is shut");
    auto budget = make_body_budget();
    RecordingRoute rpc;
    rpc.reply_body = std::string(1 << 20, 'r');
    ServeOptions options;
    options.request_timeout = std::chrono::milliseconds(300);
    options.body_budget = budget;
    ServedListener server(final_router(rpc.route()), options);
    RawH2Client client(server.address());
    ASSERT_TRUE(client.connected());
    constexpr std::uint32_t kInitialWindow = 0x4;
    std::string out = stream_window ? h2::preface({{kInitialWindow, 0}}) + h2::window_update(0, 0x7fffffff - 65535)
                                    : h2::preface({{kInitialWindow, 0x7fffffff}});
    const std::string body(50000, 'b');
    out += h2::headers(1, h2::request("POST", "/rpc") + h2::literal("content-length", "50000"), false) +
           h2::data(1, body, /*end_stream=*/true);
    client.send(out);
    ASSERT_TRUE(client.run_until([&] { return client.stream(1).status != 0; }));
    EXPECT_EQ(client.stream(1).status, 200u);
    // The body counts until its answer has gone out.
    EXPECT_EQ(budget->in_use(), body.size());

    std::uint32_t id = 3;
    unsigned answered = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until && !client.stream(1).reset && !client.closed()) {
      std::string get = h2::headers(id, h2::request("GET", "/health"), true);
      if (stream_window) get += h2::window_update(id, 1 << 20);
      client.send(get);
      client.run_until([&] { return client.stream(id).ended; }, std::chrono::milliseconds(100));
      if (client.stream(id).ended) ++answered;
      id += 2;
    }
    EXPECT_FALSE(client.stream(1).ended);
    if (stream_window) {
      EXPECT_EQ(client.stream(1).reset, std::optional<std::uint32_t>(h2::kCancel))
          << "the held answer's stream was not reset";
      EXPECT_EQ(client.stream(1).body_size, 0u);
      EXPECT_TRUE(budget_empties(*budget));
      EXPECT_GE(answered, 2u);
      // The connection serves on.
      client.send(h2::headers(id, h2::request("GET", "/health"), true) + h2::window_update(id, 1 << 20));
      ASSERT_TRUE(client.run_until([&] { return client.stream(id).ended; }));
      EXPECT_EQ(client.stream(id).status, 200u);
      EXPECT_FALSE(client.closed());
      EXPECT_FALSE(client.goaway());
    } else {
      EXPECT_TRUE(client.run_until_closed(std::chrono::seconds(1))) << "the connection stayed open";
      EXPECT_FALSE(client.stream(1).reset);
      EXPECT_TRUE(budget_empties(*budget));
    }
  }
}

// Bytes the allocator has handed out and not had back, in its heaps and in blocks it maps alone.
std::size_t allocated_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Streams of one connection that each hold a large part of a body and then end without being
// answered, reset by the client or by the connection closing while a call of the connection
// still runs: what their bodies held is freed and their budget bytes go back once the streams
// have ended (a connection keeps its stream entries for reuse, but not a large body's storage).
// A body of declared length is one block of its whole length, larger than any the allocator
// keeps in its heaps, so freeing it also leaves the process at once.
TEST(Http2Hostile, StreamBodyMemoryGoesWhenTheStreamEnds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kMeasure = false;  // the sanitizers' allocators count and keep memory their own way
#else
  constexpr bool kMeasure = true;
#endif
  constexpr std::size_t kLimit = 40 << 20;
  constexpr std::uint32_t kStreams = 4;
  struct Case {
    const char* name;
    std::optional<std::size_t> declared;
    std::size_t sent;
    bool close_connection;
  };
  const Case cases[] = {
      {"declared, reset one byte short", kLimit, kLimit - 1, false},
      {"declared larger than sent, then reset", kLimit, kLimit / 2, false},
      {"declared, one byte short when the connection closes", kLimit, kLimit - 1, true},
      {"no content-length, reset after the limit less one byte", std::nullopt, kLimit - 1, false},
  };
  const auto change = [](std::size_t before, std::size_t after) {
    return (static_cast<double>(after) - static_cast<double>(before)) / (1 << 20);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = make_body_budget(kDefaultBodyBudget);
    RecordingRoute rpc;
    rpc.hold();
    ServeOptions options;
    options.body_limit = kLimit;
    options.body_budget = budget;
    // The streams open at once and arrive one after the other: none may run out of time.
    options.request_timeout = std::chrono::minutes(5);
    ServedListener server(final_router(rpc.route()), options);
    auto client = std::make_unique<RawH2Client>(server.address());
    ASSERT_TRUE(client->connected());
    // A call without a body that runs until the end of the case.
    client->send(h2::preface() + h2::headers(1, h2::request("POST", "/rpc"), true));
    ASSERT_TRUE(rpc.wait_for_calls(1));
    const std::size_t allocated_before = allocated_bytes();
    const std::size_t resident_before = resident_bytes();

    // Every stream opens before any ends, so that each has an entry of its own.
    std::string heads;
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      std::string block = h2::request("POST", "/rpc");
      if (c.declared) block += h2::literal("content-length", std::to_string(*c.declared));
      heads += h2::headers(3 + 2 * i, block, /*end_stream=*/false);
    }
    client->send(heads);
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      const std::uint32_t id = 3 + 2 * i;
      ASSERT_TRUE(client->send_data(id, c.sent, /*end_stream=*/false)) << "stream " << id;
      if (!c.close_connection) client->send(h2::rst_stream(id, h2::kCancel));
    }
    // The streams held kStreams times `sent` bytes at the most.
    const double one_body = static_cast<double>(c.sent) / (1 << 20);
    if (c.close_connection) {
      client.reset();
      EXPECT_TRUE(budget_empties(*budget));
      // The connection's strand frees the bodies after their bytes have gone back.
      if (kMeasure) eventually([&] { return change(resident_before, resident_bytes()) < one_body; });
    } else {
      // Frames are handled in order: once this is answered, every reset has been.
      const std::uint32_t last = 3 + 2 * kStreams;
      client->send(h2::headers(last, h2::request("GET", "/health"), true));
      ASSERT_TRUE(client->run_until([&] { return client->stream(last).ended; }));
      EXPECT_EQ(budget->in_use(), 0u);
      EXPECT_FALSE(client->closed());
    }
    const double allocated = change(allocated_before, allocated_bytes());
    const double resident = change(resident_before, resident_bytes());
    std::printf("[ memory   ] %s: allocated %+.1f MiB, resident %+.1f MiB\n", c.name, allocated, resident);
    EXPECT_EQ(rpc.calls().size(), 1u);
    rpc.release();
    if (kMeasure) {
      EXPECT_LT(allocated, one_body) << "the ended streams' bodies are still held";
      EXPECT_LT(resident, one_body) << "freed bodies stay in the process";
    }
  }
}

}  // namespace
}  // namespace tavo_embedderd::http
