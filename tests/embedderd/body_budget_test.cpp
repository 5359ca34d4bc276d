// The one budget for request bodies: its claims, and connections that pause while their bodies
// do not fit.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// A budget of 100 where bodies of declared length up to 10 are small and have 20 to themselves,
// and 10 are the window allowance: larger bodies share 70.
BodyBudget::Shares shares() { return {.small_body = 10, .small_share = 20, .window_share = 10}; }
BodyBudget::Claim declared(std::size_t bytes) { return BodyBudget::Claim::whole(bytes); }
using Pool = BodyBudget::Pool;

struct Grants {
  std::vector<int> order;
  std::function<void()> note(int who) {
    return [this, who] { order.push_back(who); };
  }
};

TEST(BodyBudget, LargerClaimsGoInArrivalOrderAndSmallOnesUseTheirShare) {
  BodyBudget budget(100, shares());
  Grants granted;
  EXPECT_FALSE(budget.take_or_queue(declared(50), granted.note(0)));
  const auto a = budget.take_or_queue(declared(30), granted.note(1));  // past the 70 larger bodies share
  ASSERT_TRUE(a);
  const auto b = budget.take_or_queue(declared(15), granted.note(2));  // would fit, but `a` came first
  ASSERT_TRUE(b);
  // Small bodies have their share beside them, and what larger ones leave of theirs.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(budget.take_or_queue(declared(10), granted.note(3)));
  EXPECT_TRUE(budget.take_or_queue(declared(10), granted.note(4)));
  EXPECT_EQ(budget.in_use(Pool::Small), 40u);
  EXPECT_EQ(budget.in_use(Pool::Large), 50u);

  // The small bodies past their share stand in the way of larger ones until they go.
  budget.give_back(Pool::Large, 50);
  EXPECT_EQ(granted.order, (std::vector<int>{1, 2}));
  EXPECT_EQ(budget.in_use(Pool::Large), 45u);
  EXPECT_FALSE(budget.withdraw(*a));  // granted: the bytes are the holder's
  const auto c = budget.take_or_queue(declared(20), granted.note(5));
  ASSERT_TRUE(c);  // 45 + 20 + the 30 small bytes past their share
  budget.give_back(Pool::Small, 30);
  EXPECT_EQ(granted.order, (std::vector<int>{1, 2, 4, 5}));
  EXPECT_EQ(budget.in_use(), 85u);
  const auto d = budget.take_or_queue(declared(20), granted.note(6));
  ASSERT_TRUE(d);
  EXPECT_TRUE(budget.withdraw(*d));  // never granted: nothing to give back
  EXPECT_EQ(budget.in_use(), 85u);
}

TEST(BodyBudget, OldestBodyOfUnknownLengthNeverWaitsForBodiesStillArriving) {
  BodyBudget budget(100, shares());
  Grants granted;
  const auto part = BodyBudget::Claim::part;
  const auto first = budget.begin_unknown();
  const auto second = budget.begin_unknown();
  const auto third = budget.begin_unknown();
  // The younger bodies each hold a part and together fill what larger bodies share; a declared
  // body waits behind them holding nothing.
  EXPECT_FALSE(budget.take_or_queue(part(35, 35, second), granted.note(0)));
  EXPECT_FALSE(budget.take_or_queue(part(35, 35, third), granted.note(0)));
  const auto second_waits = budget.take_or_queue(part(5, 40, second), granted.note(2));
  ASSERT_TRUE(second_waits);
  ASSERT_TRUE(budget.take_or_queue(declared(40), granted.note(9)));
  // The oldest takes every claim, past the limit by its own bytes, and the small share stays.
  for (std::size_t held = 0; held < 60; held += 20) {
    EXPECT_FALSE(budget.take_or_queue(part(20, held + 20, first), granted.note(1)));
  }
  EXPECT_EQ(budget.in_use(), 130u);
  EXPECT_FALSE(budget.take_or_queue(declared(10), granted.note(8)));
  EXPECT_TRUE(granted.order.empty());

  // Received whole, the first body keeps its bytes until it is answered: the second, now the
  // oldest, waits for them, not for bodies still arriving.
  budget.end_unknown(first);
  EXPECT_TRUE(granted.order.empty());
  budget.give_back(Pool::Large, 60);
  EXPECT_EQ(granted.order, (std::vector<int>{2}));
  EXPECT_FALSE(budget.take_or_queue(part(30, 70, second), granted.note(3)));
  // The declared body still waits its turn; the third, not the oldest, waits behind it.
  const auto third_waits = budget.take_or_queue(part(5, 40, third), granted.note(4));
  ASSERT_TRUE(third_waits);
  // The third is the oldest now: its claim passes the declared one.
  budget.end_unknown(second);
  EXPECT_EQ(granted.order, (std::vector<int>{2, 4}));
  budget.give_back(Pool::Large, 70);  // the second is answered
  budget.end_unknown(third);
  budget.give_back(Pool::Large, 40);
  EXPECT_EQ(granted.order, (std::vector<int>{2, 4, 9}));
  EXPECT_EQ(budget.in_use(Pool::Large), 40u);
}

TEST(BodyBudget, WindowAllowanceIsGrantedAtOnceOrRefusedAndLeavesTheOtherSharesAlone) {
  BodyBudget budget(100, shares());
  EXPECT_TRUE(budget.reserve_window(6));
  EXPECT_TRUE(budget.reserve_window(4));
  EXPECT_FALSE(budget.reserve_window(1));
  // A full allowance takes nothing from larger bodies or small ones.
  EXPECT_FALSE(budget.take_or_queue(declared(70), [] {}));
  EXPECT_FALSE(budget.take_or_queue(declared(10), [] {}));
  EXPECT_FALSE(budget.take_or_queue(declared(10), [] {}));
  EXPECT_EQ(budget.in_use(), 100u);
  budget.give_back(Pool::Window, 4);
  EXPECT_TRUE(budget.reserve_window(3));
  EXPECT_EQ(budget.in_use(Pool::Window), 9u);
}

TEST(BodyBudget, EmptyBudgetAdmitsAnySizeAndAChargeGivesBackWhatItHolds) {
  BodyBudget budget(100, shares());
  int granted = 0;
  const auto count = [&granted] { ++granted; };
  EXPECT_FALSE(budget.take_or_queue(declared(500), count));
  const auto next = budget.take_or_queue(declared(50), count);
  ASSERT_TRUE(next);
  budget.give_back(Pool::Large, 500);
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(budget.in_use(), 50u);
  {
    BudgetCharge charge;
    ASSERT_TRUE(budget.reserve_window(5));
    charge.add(budget, Pool::Window, 5);
    ASSERT_FALSE(budget.take_or_queue(declared(20), [] {}));
    charge.add(budget, Pool::Large, 20);
    charge.give_back_body(10);
    EXPECT_EQ(budget.in_use(), 65u);
    EXPECT_EQ(charge.bytes(), 15u);
  }
  EXPECT_EQ(budget.in_use(), 50u);
}

// Holds the whole of a budget's limit as one claim until it goes.
struct HeldBudget {
  BodyBudget& budget;
  explicit HeldBudget(BodyBudget& b) : budget(b) {
    EXPECT_FALSE(budget.take_or_queue(BodyBudget::Claim::whole(budget.limit()), [] {}));
  }
  ~HeldBudget() { budget.give_back(Pool::Large, budget.limit()); }
};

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

// Bodies up to 16 KiB are small and have 64 KiB of the 1 MiB to themselves; waiting HTTP/2
// streams may receive 256 KiB unasked.
std::shared_ptr<BodyBudget> shared_budget() {
  return std::make_shared<BodyBudget>(
      1024 * kKiB, BodyBudget::Shares{.small_body = 16 * kKiB, .small_share = 64 * kKiB, .window_share = 256 * kKiB});
}

struct BudgetFixture : ::testing::Test {
  std::shared_ptr<BodyBudget> budget = shared_budget();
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

// A listener on a shared budget, for bodies up to 512 KiB.
struct SharedBudgetServer {
  std::shared_ptr<BodyBudget> budget = shared_budget();
  RecordingRoute rpc;
  ServedListener server{final_router(rpc.route()), options(budget)};

  static ServeOptions options(std::shared_ptr<BodyBudget> budget) {
    ServeOptions o;
    o.body_budget = std::move(budget);
    o.body_limit = 512 * kKiB;
    return o;
  }
};

// Sends `bodies` on one HTTP/2 connection at once, as their windows allow, sending again each
// one the server refused; the statuses of the last tries, in order.
std::vector<unsigned> upload_retrying(const SocketAddress& address, const std::vector<std::string>& bodies,
                                      bool declare_length) {
  H2Client client(address);
  std::vector<int> ids;
  for (const auto& body : bodies) ids.push_back(client.submit("POST", "/rpc", body, declare_length));
  for (int round = 0; round < 200; ++round) {
    if (!client.run_until_done(20s)) break;
    bool again = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (client.reply(ids[i]).reset) {
        ids[i] = client.submit("POST", "/rpc", bodies[i], declare_length);
        again = true;
      }
    }
    if (!again) break;
  }
  std::vector<unsigned> statuses;
  for (const int id : ids) statuses.push_back(client.reply(id).status);
  return statuses;
}

// Connections of many streams each sending more than the budget holds in all: every body goes
// through in the end, however the budget is shared out, and small calls are answered meanwhile.
void expect_every_upload_answered(bool declare_length) {
  SharedBudgetServer served;
  auto& [budget, rpc, server] = served;
  constexpr int kConnections = 3;
  constexpr int kStreams = 12;
  std::vector<std::vector<unsigned>> statuses(kConnections);
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      std::vector<std::string> bodies;
      for (int i = 0; i < kStreams; ++i) bodies.emplace_back(300 * kKiB, static_cast<char>('A' + c * kStreams + i));
      statuses[c] = upload_retrying(server.address(), bodies, declare_length);
    });
  }
  for (int i = 0; i < 5; ++i) {
    const auto small = request_once(server.address(), post(100, 'x'));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200u);
  }
  for (auto& client : clients) client.join();
  for (const auto& connection : statuses) EXPECT_EQ(connection, std::vector<unsigned>(kStreams, 200u));
  std::set<char> bodies;
  for (const auto& call : rpc.calls()) {
    ASSERT_TRUE(call.body);
    if (call.body->size() != 300 * kKiB) continue;
    EXPECT_EQ(call.body->find_first_not_of(call.body->front()), std::string::npos);
    bodies.insert(call.body->front());
  }
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kConnections * kStreams));
  EXPECT_TRUE(returns_to_zero(*budget));
}

TEST(BodyBudgetUploads, ManyHttp2StreamsOfUnknownLengthAllGoThrough) { expect_every_upload_answered(false); }

TEST(BodyBudgetUploads, ManyHttp2StreamsDeclaringLargeBodiesAreGrantedInTurn) { expect_every_upload_answered(true); }

TEST(BodyBudgetUploads, OldestChunkedBodyAtTheLimitGoesOnWhileYoungerOnesFillTheBudget) {
  SharedBudgetServer served;
  auto& [budget, rpc, server] = served;
  const std::string head = "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const auto chunk = [](std::size_t n, char fill) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    return size + std::string(n, fill) + "\r\n";
  };
  Fd oldest = connect_to(server.address());
  send_all(oldest, head);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (budget->in_use() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Younger bodies, larger and small, each stall holding what they could take, until together
  // they hold all but the last kibibyte of the budget.
  std::vector<Fd> younger;
  for (int i = 0; i < 124; ++i) {
    younger.push_back(connect_to(server.address()));
    std::string sent = head;
    const std::size_t size = i < 4 ? 240 * kKiB : kKiB;
    for (std::size_t at = 0; at < size; at += 16 * kKiB) sent += chunk(std::min(16 * kKiB, size - at), 'y');
    send_all(younger.back(), sent);
  }
  std::this_thread::sleep_for(300ms);
  // The oldest sends the rest: exactly the body limit, then a last-chunk line of 4,000 bytes
  // that ends a moment later.
  std::string rest;
  for (std::size_t at = 0; at < 512 * kKiB; at += 16 * kKiB) rest += chunk(16 * kKiB, 'o');
  std::thread sender([&] {
    send_all(oldest, rest);
    std::this_thread::sleep_for(100ms);
    send_all(oldest, "0;x=" + std::string(3996, 'e'));
    std::this_thread::sleep_for(100ms);
    send_all(oldest, "\r\n\r\n");
  });
  const auto reply = read_reply(oldest);
  sender.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  const auto calls = rpc.calls();
  ASSERT_FALSE(calls.empty());
  ASSERT_TRUE(calls.front().body);
  EXPECT_EQ(*calls.front().body, std::string(512 * kKiB, 'o'));
}

TEST(BodyBudgetUploads, SmallBodiesPassLargeOnesThatWait) {
  // Two clients announce 300 KiB and stall after 200 KiB, a third waits for room: a small call is
  // answered at once all the same.
  auto budget = shared_budget();
  RecordingRoute rpc;
  ServeOptions o;
  o.body_budget = budget;
  ServedListener server(final_router(rpc.route()), o);
  std::vector<Fd> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(connect_to(server.address()));
    send_all(stalled.back(), post(300 * kKiB, 's').substr(0, 200 * kKiB));
  }
  Fd waiting = connect_to(server.address());
  send_all(waiting, post(300 * kKiB, 'w').substr(0, 100 * kKiB));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (budget->in_use() < 600 * kKiB && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(budget->in_use(), 600 * kKiB);

  const auto small = request_once(server.address(), post(100, 'x'));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200u);
  H2Client client(server.address());
  const int id = client.submit("POST", "/rpc", std::string(100, 'y'), true);
  ASSERT_TRUE(client.run_until_done());
  EXPECT_EQ(client.reply(id).status, 200u);
  EXPECT_EQ(rpc.calls().size(), 2u);
  // The small bodies' bytes go back once their answers are written, which the client may see
  // first.
  const auto settled = std::chrono::steady_clock::now() + 5s;
  while (budget->in_use() != 600 * kKiB && std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(budget->in_use(), 600 * kKiB);
}

TEST_F(BudgetFixture, Http2StreamWaitsForTheBudgetWithOnlyItsInitialWindowOutOfTheAllowance) {
  rpc.hold();
  ServedListener server(final_router(rpc.route()), options());
  Fd first = connect_to(server.address());
  send_all(first, post(700 * kKiB, 'a'));
  ASSERT_TRUE(rpc.wait_for_calls(1));

  H2Client client(server.address());
  ASSERT_TRUE(client.connected());
  const int declared = client.submit("POST", "/rpc", std::string(700 * kKiB, 'd'), true);
  EXPECT_FALSE(client.run_until([&] { return rpc.calls().size() > 1; }, 500ms));
  // The stream holds only what the peer may send before this side gives any window back.
  EXPECT_EQ(budget->in_use(BodyBudget::Pool::Window), 65535u);
  EXPECT_EQ(budget->in_use(), 700 * kKiB + 65535);

  rpc.release();
  ASSERT_TRUE(read_reply(first));
  ASSERT_TRUE(client.run_until_done());
  EXPECT_EQ(client.reply(declared).status, 200u);
  std::multiset<std::string> bodies;
  for (const auto& call : rpc.calls()) bodies.insert(call.body.value_or("none"));
  EXPECT_EQ(bodies, (std::multiset<std::string>{std::string(700 * kKiB, 'a'), std::string(700 * kKiB, 'd')}));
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
  const HeldBudget held(*budget);
  H2Client client(server.address());
  const int id = client.submit("POST", "/rpc", std::string(1000, 'p'), true);
  ASSERT_TRUE(client.run_until_done(5s));
  EXPECT_EQ(client.reply(id).status, 200u);
  EXPECT_EQ(client.reply(id).body.size(), big.size());
}

TEST_F(BudgetFixture, Http2PeerThatSendsPastItsWindowIsAFlowControlError) {
  ServedListener server(final_router(rpc.route()), options());
  std::optional<HeldBudget> held(*budget);  // no claim can be given: no window comes back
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
  held.reset();
  EXPECT_TRUE(returns_to_zero(*budget));
}

}  // namespace
}  // namespace tavo_embedderd::http
