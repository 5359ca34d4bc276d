// The one budget for request bodies: its claims, and connections that pause while their bodies
// do not fit.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <thread>
#include <vector>

#include "embedderd/http/body_budget.h"
#include "embedderd/http/router.h"
#include "http_test_support.h"

namespace tavo_embedderd::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::size_t kKiB = 1024;

TEST(BodyBudget, ClaimsAreGrantedInOrderAsBytesComeBack) {
  BodyBudget budget(100);
  std::vector<int> granted;
  auto note = [&](int who) { return [&granted, who] { granted.push_back(who); }; };

  EXPECT_FALSE(budget.take_or_queue(60, note(0)));  // fits: taken at once
  const auto big = budget.take_or_queue(50, note(1));
  ASSERT_TRUE(big);
  // Would fit, but waits behind the claim queued before it.
  const auto small = budget.take_or_queue(10, note(2));
  ASSERT_TRUE(small);
  EXPECT_EQ(budget.in_use(), 60u);

  budget.give_back(20);  // 40 in use: the 50 fits, then the 10
  EXPECT_EQ(granted, (std::vector<int>{1, 2}));
  EXPECT_EQ(budget.in_use(), 100u);
  EXPECT_FALSE(budget.withdraw(*big));  // granted: the bytes are the holder's
  EXPECT_FALSE(budget.over());
  budget.take(30);  // bytes that arrived already go over
  EXPECT_TRUE(budget.over());
  budget.give_back(130);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(BodyBudget, WithdrawnClaimLetsTheNextOneGoAndAnEmptyBudgetAdmitsAnySize) {
  BodyBudget budget(100);
  int granted = 0;
  const auto count = [&granted] { ++granted; };
  EXPECT_FALSE(budget.take_or_queue(90, count));
  const auto blocked = budget.take_or_queue(50, count);
  const auto behind = budget.take_or_queue(5, count);
  ASSERT_TRUE(blocked && behind);
  EXPECT_TRUE(budget.withdraw(*blocked));  // never granted: nothing to give back
  EXPECT_EQ(granted, 1);                   // the 5 behind it fits now
  EXPECT_EQ(budget.in_use(), 95u);
  budget.give_back(95);
  // Larger than the whole budget: granted alone rather than never.
  EXPECT_FALSE(budget.take_or_queue(500, count));
  const auto next = budget.take_or_queue(1, count);
  ASSERT_TRUE(next);
  budget.give_back(500);
  EXPECT_EQ(granted, 2);
  EXPECT_EQ(budget.in_use(), 1u);

  // A charge gives back what it holds when it goes.
  {
    BudgetCharge charge;
    budget.take(40);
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

TEST_F(BudgetFixture, SecondBodyWaitsUntilTheFirstIsAnsweredAndNothingIsLost) {
  rpc.hold();
  ServedListener server(final_router(rpc.route()), options());
  Fd first = connect_to(server.address());
  send_all(first, post(700 * kKiB, 'a'));
  ASSERT_TRUE(rpc.wait_for_calls(1));

  Fd second = connect_to(server.address());
  std::thread sender([&] { send_all(second, post(700 * kKiB, 'b')); });
  // The second body does not fit beside the first: its connection stops reading.
  EXPECT_FALSE(rpc.wait_for_calls(2, 500ms));
  EXPECT_LE(budget->in_use(), budget->limit());
  EXPECT_GT(budget->in_use(), 700 * kKiB);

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

TEST_F(BudgetFixture, PausedRequestStillTimesOut) {
  rpc.hold();
  ServeOptions o = options();
  o.request_timeout = 500ms;
  ServedListener server(final_router(rpc.route()), o);
  Fd first = connect_to(server.address());
  send_all(first, post(900 * kKiB, 'a'));
  ASSERT_TRUE(rpc.wait_for_calls(1));
  Fd second = connect_to(server.address());
  std::thread sender([&] { send_all(second, post(700 * kKiB, 'b')); });
  EXPECT_TRUE(closed_by_peer(second));
  sender.join();
  rpc.release();
  ASSERT_TRUE(read_reply(first));
  EXPECT_EQ(rpc.calls().size(), 1u);
  EXPECT_TRUE(returns_to_zero(*budget));
}

TEST_F(BudgetFixture, Http2StreamWaitsForTheBudgetToo) {
  rpc.hold();
  ServedListener server(final_router(rpc.route()), options());
  Fd first = connect_to(server.address());
  send_all(first, post(700 * kKiB, 'a'));
  ASSERT_TRUE(rpc.wait_for_calls(1));

  H2Client client(server.address());
  ASSERT_TRUE(client.connected());
  const int id = client.submit("POST", "/rpc", std::string(700 * kKiB, 'h'));
  EXPECT_FALSE(client.run_until([&] { return rpc.calls().size() == 2; }, 500ms));
  // Bytes already read go over by at most one read of this connection.
  EXPECT_LE(budget->in_use(), budget->limit() + 16 * kKiB);

  rpc.release();
  ASSERT_TRUE(read_reply(first));
  ASSERT_TRUE(client.run_until_done());
  EXPECT_EQ(client.reply(id).status, 200u);
  const auto calls = rpc.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].body, std::string(700 * kKiB, 'h'));
  EXPECT_TRUE(returns_to_zero(*budget));
}

}  // namespace
}  // namespace tavo_embedderd::http
