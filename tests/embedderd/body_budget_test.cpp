// The one budget for request bodies: its claims, and connections that pause while their bodies
// do not fit.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "embedderd/http/body_budget.h"
#include "embedderd/http/router.h"
#include "h2_raw_client.h"
#include "http_test_support.h"

namespace tavo_embedderd::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::size_t kKiB = 1024;

// A budget of 100 where bodies up to 10 are small and have 20 to themselves, and the oldest body
// of unknown length may pass the limit by 50.
BodyBudget::Shares shares() { return {.pass = 50, .small_body = 10, .small_share = 20}; }
BodyBudget::Claim declared(std::size_t bytes) { return BodyBudget::Claim::whole(bytes); }

TEST(BodyBudget, LargerClaimsGoInArrivalOrderAndSmallOnesPassThem) {
  BodyBudget budget(100, shares());
  std::vector<int> granted;
  auto note = [&](int who) { return [&granted, who] { granted.push_back(who); }; };

  EXPECT_FALSE(budget.take_or_queue(declared(60), note(0)));  // nothing taken: granted
  const auto a = budget.take_or_queue(declared(30), note(1));  // past what larger bodies may fill (80)
  ASSERT_TRUE(a);
  const auto b = budget.take_or_queue(declared(15), note(2));  // would fit, but `a` came first
  ASSERT_TRUE(b);
  EXPECT_FALSE(budget.take_or_queue(declared(10), note(3)));  // small: passes both
  EXPECT_EQ(budget.in_use(), 70u);

  budget.give_back(60);  // 10 in use: `a`, then `b`
  EXPECT_EQ(granted, (std::vector<int>{1, 2}));
  EXPECT_EQ(budget.in_use(), 55u);
  EXPECT_FALSE(budget.withdraw(*a));  // granted: the bytes are the holder's
  // Larger bodies leave the small share alone; small ones may fill it.
  const auto c = budget.take_or_queue(declared(30), note(4));
  ASSERT_TRUE(c);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(budget.take_or_queue(declared(10), note(5)));
  EXPECT_TRUE(budget.take_or_queue(declared(10), note(6)));  // but not past the limit
  EXPECT_EQ(budget.in_use(), 95u);
  EXPECT_TRUE(budget.withdraw(*c));  // never granted: nothing to give back
  EXPECT_EQ(budget.in_use(), 95u);
}

TEST(BodyBudget, OldestBodyOfUnknownLengthMayPassTheLimitByOneBodyLimit) {
  BodyBudget budget(100, shares());
  std::vector<int> granted;
  auto note = [&](int who) { return [&granted, who] { granted.push_back(who); }; };
  const auto first = budget.begin_unknown();
  const auto second = budget.begin_unknown();
  const auto part = BodyBudget::Claim::part;
  // Each holds a part, and together they hold the whole budget.
  EXPECT_FALSE(budget.take_or_queue(part(40, 40, first), note(0)));
  EXPECT_FALSE(budget.take_or_queue(part(40, 40, second), note(0)));
  const auto waits = budget.take_or_queue(part(40, 80, second), note(1));
  ASSERT_TRUE(waits);
  // The oldest goes on past the limit, up to the limit and one body limit.
  EXPECT_FALSE(budget.take_or_queue(part(40, 80, first), note(2)));
  EXPECT_FALSE(budget.take_or_queue(part(30, 110, first), note(2)));
  const auto past = budget.take_or_queue(part(1, 111, first), note(3));
  ASSERT_TRUE(past);
  EXPECT_EQ(budget.in_use(), 150u);
  EXPECT_TRUE(granted.empty());

  // The first body is whole and answered: the second is the oldest now.
  budget.end_unknown(first);
  EXPECT_TRUE(granted.empty());  // 190 would pass even that
  budget.give_back(110);
  EXPECT_EQ(granted, (std::vector<int>{1}));
  EXPECT_EQ(budget.in_use(), 80u);
  // No longer the oldest, the first body's claim waits like any larger one.
  EXPECT_TRUE(budget.withdraw(*past));
}

TEST(BodyBudget, EmptyBudgetAdmitsAnySizeAndAChargeGivesBackWhatItHolds) {
  BodyBudget budget(100);
  int granted = 0;
  const auto count = [&granted] { ++granted; };
  EXPECT_FALSE(budget.take_or_queue(declared(500), count));
  const auto next = budget.take_or_queue(declared(1), count);
  ASSERT_TRUE(next);
  budget.give_back(500);
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(budget.in_use(), 1u);
  {
    BudgetCharge charge;
    budget.take(40);  // bytes that arrived already: taken whether they fit or not
    charge.add(budget, 40);
    charge.give_back(10);
    EXPECT_EQ(budget.in_use(), 31u);
  }
  EXPECT_EQ(budget.in_use(), 1u);
}

std::string post(std::size_t body_size, char fill) {
  return "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n" +
         std::string(body_size, fill);
}

bool returns_to_zero(const BodyBudget& budget) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (budget.in_use() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct BudgetFixture : ::testing::Test {
  std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>(1024 * kKiB);
  RecordingRoute rpc;

  ServeOptions options() {
    ServeOptions o;
    o.body_budget = budget;
    return o;
  }
};

TEST_F(BudgetFixture, SecondBodyWaitsHoldingNothingUntilTheFirstIsAnswered) {
  rpc.hold();
  ServedListener server(final_router(rpc.route()), options());
  Fd first = connect_to(server.address());
  send_all(first, post(700 * kKiB, 'a'));
  ASSERT_TRUE(rpc.wait_for_calls(1));

  Fd second = connect_to(server.address());
  std::thread sender([&] { send_all(second, post(700 * kKiB, 'b')); });
  // The second body does not fit beside the first: its connection takes nothing and reads no
  // further.
  EXPECT_FALSE(rpc.wait_for_calls(2, 500ms));
  EXPECT_EQ(budget->in_use(), 700 * kKiB);

  rpc.release();
  auto answer = read_reply(first);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  auto later = read_reply(second);
  sender.join();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200u);
  const auto calls = rpc.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, std::string(700 * kKiB, 'a'));
  EXPECT_EQ(calls[1].body, std::string(700 * kKiB, 'b'));
  // Both answers given: every byte is back, and the connections stay usable.
  EXPECT_TRUE(returns_to_zero(*budget));
  send_all(second, post(3, 'c'));
  ASSERT_TRUE(read_reply(second));
  EXPECT_EQ(rpc.calls().back().body, "ccc");
}

TEST_F(BudgetFixture, WaitForTheBudgetDoesNotCountAgainstTheRequestBound) {
  rpc.hold();
  ServeOptions o = options();
  o.request_timeout = 500ms;
  ServedListener server(final_router(rpc.route()), o);
  Fd first = connect_to(server.address());
  send_all(first, post(900 * kKiB, 'a'));
  ASSERT_TRUE(rpc.wait_for_calls(1));
  Fd second = connect_to(server.address());
  std::thread sender([&] { send_all(second, post(700 * kKiB, 'b')); });
  // A body that has its bytes and then stalls is still cut by the bound.
  Fd stalled = connect_to(server.address());
  send_all(stalled, "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(closed_by_peer(stalled));
  std::this_thread::sleep_for(500ms);  // the second has waited for the budget past the bound

  rpc.release();
  ASSERT_TRUE(read_reply(first));
  const auto later = read_reply(second);
  sender.join();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200u);
  EXPECT_EQ(rpc.calls().size(), 2u);
  EXPECT_TRUE(returns_to_zero(*budget));
}

// Bodies up to 16 KiB are small and have 64 KiB of the 1 MiB to themselves; the oldest body of
// unknown length may pass the budget by one body limit.
std::shared_ptr<BodyBudget> shared_budget() {
  return std::make_shared<BodyBudget>(
      1024 * kKiB, BodyBudget::Shares{.pass = 512 * kKiB, .small_body = 16 * kKiB, .small_share = 64 * kKiB});
}

std::string chunked_post(std::size_t body_size, char fill) {
  std::string request = "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t sent = 0; sent < body_size; sent += 16 * kKiB) {
    const std::size_t n = std::min(16 * kKiB, body_size - sent);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    request += size + std::string(n, fill) + "\r\n";
  }
  return request + "0\r\n\r\n";
}

TEST(BodyBudgetUploads, ConcurrentUploadsWithinTheLimitsAreAllAnsweredOnBothProtocols) {
  // Sixteen bodies of 400 KiB at once where four fit: declared and of unknown length, over
  // HTTP/1.1 and HTTP/2. None may stall the others until the request bound.
  auto budget = shared_budget();
  RecordingRoute rpc;
  ServeOptions o;
  o.body_budget = budget;
  o.body_limit = 512 * kKiB;
  o.request_timeout = 3s;
  ServedListener server(final_router(rpc.route()), o);
  constexpr std::size_t kBody = 400 * kKiB;

  std::vector<std::thread> clients;
  std::mutex mutex;
  std::vector<std::string> answered;
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&, i] {
      const char fill = static_cast<char>('a' + i);
      Fd fd = connect_to(server.address());
      send_all(fd, i % 2 == 0 ? post(kBody, fill) : chunked_post(kBody, fill));
      const auto reply = read_reply(fd);
      std::lock_guard lock(mutex);
      answered.push_back(reply ? "h1 " + std::to_string(reply->status) : "h1 none");
    });
  }
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      H2Client client(server.address());
      const int id = client.submit("POST", "/rpc", std::string(kBody, static_cast<char>('A' + i)), i % 2 == 0);
      const bool done = client.run_until_done(10s);
      std::lock_guard lock(mutex);
      answered.push_back(done ? "h2 " + std::to_string(client.reply(id).status) : "h2 none");
    });
  }
  for (auto& client : clients) client.join();
  std::sort(answered.begin(), answered.end());
  std::vector<std::string> expected(12, "h1 200");
  expected.insert(expected.end(), 4, "h2 200");
  EXPECT_EQ(answered, expected);
  const auto calls = rpc.calls();
  ASSERT_EQ(calls.size(), 16u);
  for (const auto& call : calls) {
    ASSERT_TRUE(call.body);
    ASSERT_EQ(call.body->size(), kBody);
    EXPECT_EQ(call.body->find_first_not_of(call.body->front()), std::string::npos);
  }
  EXPECT_TRUE(returns_to_zero(*budget));
}

TEST(BodyBudgetUploads, SmallBodiesPassLargeOnesThatWait) {
  // Three clients announce 300 KiB and stall after 200 KiB, a fourth waits for room: a small
  // call is answered at once all the same.
  auto budget = shared_budget();
  RecordingRoute rpc;
  ServeOptions o;
  o.body_budget = budget;
  ServedListener server(final_router(rpc.route()), o);
  std::vector<Fd> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(connect_to(server.address()));
    send_all(stalled.back(), post(300 * kKiB, 's').substr(0, 200 * kKiB));
  }
  Fd waiting = connect_to(server.address());
  send_all(waiting, post(300 * kKiB, 'w').substr(0, 100 * kKiB));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (budget->in_use() < 900 * kKiB && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(budget->in_use(), 900 * kKiB);

  const auto small = request_once(server.address(), post(100, 'x'));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200u);
  H2Client client(server.address());
  const int id = client.submit("POST", "/rpc", std::string(100, 'y'), true);
  ASSERT_TRUE(client.run_until_done());
  EXPECT_EQ(client.reply(id).status, 200u);
  EXPECT_EQ(rpc.calls().size(), 2u);
  EXPECT_EQ(budget->in_use(), 900 * kKiB);
}

TEST_F(BudgetFixture, Http2StreamsWaitForTheBudgetWithOnlyTheirInitialWindow) {
  rpc.hold();
  ServedListener server(final_router(rpc.route()), options());
  Fd first = connect_to(server.address());
  send_all(first, post(700 * kKiB, 'a'));
  ASSERT_TRUE(rpc.wait_for_calls(1));

  H2Client client(server.address());
  ASSERT_TRUE(client.connected());
  const int declared = client.submit("POST", "/rpc", std::string(700 * kKiB, 'd'), true);
  const int unknown = client.submit("POST", "/rpc", std::string(700 * kKiB, 'u'));
  EXPECT_FALSE(client.run_until([&] { return rpc.calls().size() > 1; }, 500ms));
  // The body of unknown length takes what is left; beyond that each stream holds what the peer
  // may send before this side gives any window back: 64 KiB.
  EXPECT_GT(budget->in_use(), budget->limit() - 64 * kKiB);
  EXPECT_LE(budget->in_use(), budget->limit() + 2 * 65535);

  rpc.release();
  ASSERT_TRUE(read_reply(first));
  ASSERT_TRUE(client.run_until_done());
  EXPECT_EQ(client.reply(declared).status, 200u);
  EXPECT_EQ(client.reply(unknown).status, 200u);
  std::multiset<std::string> bodies;
  for (const auto& call : rpc.calls()) bodies.insert(call.body.value_or("none"));
  EXPECT_EQ(bodies, (std::multiset<std::string>{std::string(700 * kKiB, 'a'), std::string(700 * kKiB, 'd'),
                                                std::string(700 * kKiB, 'u')}));
  EXPECT_TRUE(returns_to_zero(*budget));
}

TEST_F(BudgetFixture, Http2AnswerLargerThanTheClientWindowCompletesWhileTheBudgetIsExhausted) {
  // Other bodies hold more than the budget: this connection still reads the client's
  // WINDOW_UPDATEs, so an answer larger than the client's 64 KiB window goes out whole.
  const std::string big(300 * kKiB, 'r');
  ServeOptions o = options();
  o.request_timeout = 1s;
  ServedListener server(final_router(answering([&](RpcHttpRequest) {
                          return RpcHttpReply{200, "application/json", big};
                        })),
                        o);
  budget->take(budget->limit() + 1);
  H2Client client(server.address());
  const int id = client.submit("POST", "/rpc", std::string(1000, 'p'), true);
  ASSERT_TRUE(client.run_until_done(5s));
  EXPECT_EQ(client.reply(id).status, 200u);
  EXPECT_EQ(client.reply(id).body.size(), big.size());
  budget->give_back(budget->limit() + 1);
  EXPECT_TRUE(returns_to_zero(*budget));
}

TEST_F(BudgetFixture, Http2PeerThatSendsPastItsWindowIsAFlowControlError) {
  ServedListener server(final_router(rpc.route()), options());
  budget->take(budget->limit());  // no claim can be given: no window comes back
  RawH2Client client(server.address());
  ASSERT_TRUE(client.connected());
  client.send(h2::preface() +
              h2::headers(1, h2::request("POST", "/rpc") + h2::literal("content-length", "200000"), false));
  const std::string piece(16384, 'x');
  for (int i = 0; i < 5; ++i) client.send(h2::frame(h2::kData, 0, 1, piece));  // 81,920 > 65,535
  ASSERT_TRUE(client.run_until([&] { return client.stream(1).reset || client.goaway(); }));
  constexpr std::uint32_t kFlowControlError = 3;
  if (client.goaway()) {
    EXPECT_EQ(client.goaway()->code, kFlowControlError);
  } else {
    EXPECT_EQ(*client.stream(1).reset, kFlowControlError);
  }
  EXPECT_TRUE(rpc.calls().empty());
  budget->give_back(budget->limit());
  EXPECT_TRUE(returns_to_zero(*budget));
}

}  // namespace
}  // namespace tavo_embedderd::http
