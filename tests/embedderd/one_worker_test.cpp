// The daemon with one worker thread, which runs the calls and also writes their answers, reads
// requests and sees the stop: each answer has gone out before the next call runs, an answer its
// client does not take holds the next call back only for a bound, and once the drain bound has
// passed no call runs, however many wait. The calls run the tiny embedder and then keep the
// worker for a while, as a long run would.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "embedder_lib/config.h"
#include "embedder_lib/proc_client.h"
#include "embedderd/app_ctx.h"
#include "embedderd/call_turns.h"
#include "embedderd/dispatch.h"
#include "embedderd/inference_gate.h"
#include "embedderd/rpc_handler.h"
#include "h2_raw_client.h"
#include "http_test_support.h"

namespace tavo_embedderd {
namespace {

namespace config = tavo_embedder_lib::config;
namespace h2 = http::testing::h2;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using http::testing::Fd;

// How long each call keeps the worker after its model run.
constexpr auto kCall = 800ms;

// The calls' runs on the worker, in the order they ran.
class Runs {
 public:
  struct Run {
    Clock::time_point begun, ended;
  };

  void begin() {
    std::lock_guard lock(mutex_);
    begun_.push_back(Clock::now());
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    runs_.push_back({begun_.at(runs_.size()), Clock::now()});
  }
  bool wait_until_begun(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return begun_.size() >= count; });
  }
  std::vector<Run> ended() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::vector<Clock::time_point> begun() {
    std::lock_guard lock(mutex_);
    return begun_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> begun_;
  std::vector<Run> runs_;
};

long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string embed_body(std::size_t texts) {
  std::string list;
  for (std::size_t i = 0; i < texts; ++i)
    list += fmt::format("{}\"text number {}\"", i == 0 ? "" : ",", i);
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"embed","params":{{"texts":[{}],"quality":1}}}})", list);
}

std::string post(const std::string& body) {
  return fmt::format("POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-length: {}\r\n\r\n{}", body.size(),
                     body);
}

// An HTTP/2 POST /rpc on `stream` of a connection whose preface went out.
std::string h2_post(std::uint32_t stream, const std::string& body) {
  return h2::headers(stream, h2::request("POST", "/rpc"), /*end_stream=*/false) +
         h2::frame(h2::kData, h2::kEndStream, stream, body);
}

class OneWorker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("ORT_DYLIB_PATH", TAVO_ORT_RUNTIME, 1);
    const std::string dir = TAVO_TEST_MODELS_DIR;
    const auto model = config::EmbedderModel::SmallInt8;
    auto embedder = tavo_embedder_lib::ml::embedder::OnnxEmbedder::create(
        config::model_path(dir, model), config::tokenizer_path(dir, model),
        config::max_length(model));
    ASSERT_TRUE(embedder) << embedder.error().message();
    auto state = std::make_shared<dispatch::EmbedderdState>();
    state->embedders.emplace(model, std::move(*embedder));
    state_ = std::move(state);
  }
  static void TearDownTestSuite() { state_.reset(); }

  // A server with one worker and the daemon's wiring of its gates (call_turns.h).
  void serve(http::ServeOptions options = {}, std::chrono::milliseconds answer_hold = kAnswerHold) {
    // Both made from the server's runtime once it is there, before any request arrives.
    const InferenceGate::Post post = [this](std::move_only_function<void()> job) {
      post_(std::move(job));
    };
    gate_ =
        std::make_shared<InferenceGate>(dispatch::kModelKeys, InferenceGate::places_for(1), post);
    parse_gate_ = std::make_shared<InferenceGate>(1, 1, post);
    const AppCtx ctx{state_, std::make_shared<tavo_embedder_lib::proc_client::ProcClient>(), gate_,
                     parse_gate_, [this](InferenceGate::Ticket ticket) -> std::shared_ptr<void> {
                       // No hold: the turn passes on here, as the answer is made.
                       return hold_ ? hold_(std::move(ticket)) : nullptr;
                     }};
    server_.emplace(
        http::final_router(
            [ctx, runs = &runs_](http::RpcHttpRequest request, http::RpcReplySink reply) {
              rpc_handler(ctx, std::move(request),
                          [runs, reply = std::move(reply)](http::RpcHttpReply answer) mutable {
                            // On the worker, after the model run, before the answer goes to the
                            // connection.
                            runs->begin();
                            std::this_thread::sleep_for(kCall);
                            runs->end();
                            reply(std::move(answer));
                          });
            }),
        options, http::SocketAddress{http::IpAddress::v4(127, 0, 0, 1), 0}, /*workers=*/1);
    post_ = post_to_workers(server_->runtime());
    hold_ = hold_turn_until_written(server_->runtime(), answer_hold);
    cut_at_drain_bound(server_->stop_notification(), options.drain_timeout, {gate_, parse_gate_});
  }

  static std::shared_ptr<const dispatch::EmbedderdState> state_;
  Runs runs_;
  // Before the server, whose pending calls hold their tickets and post on.
  InferenceGate::Post post_;
  HoldTurn hold_;
  std::shared_ptr<InferenceGate> gate_;
  std::shared_ptr<InferenceGate> parse_gate_;
  std::optional<http::testing::ServedListener> server_;
};

std::shared_ptr<const dispatch::EmbedderdState> OneWorker::state_;

// Two calls arrive while a third runs and wait for it in the gate; the first of them has about
// 100 KB of answer, which reaches its client before the other call runs.
TEST_F(OneWorker, AnHttp1AnswerIsWrittenBeforeTheNextCallRuns) {
  serve();
  Fd running = http::testing::connect_to(server_->address());
  http::testing::send_all(running, post(embed_body(1)));
  ASSERT_TRUE(runs_.wait_until_begun(1));
  Fd first = http::testing::connect_to(server_->address());
  http::testing::send_all(first, post(embed_body(600)));
  Fd second = http::testing::connect_to(server_->address());
  http::testing::send_all(second, post(embed_body(1)));

  ASSERT_TRUE(http::testing::read_reply(running));
  const auto answer = http::testing::read_reply(first);
  const auto arrived = Clock::now();
  ASSERT_TRUE(answer);
  EXPECT_GT(answer->body.size(), 90'000u);
  const auto next = http::testing::read_reply(second);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
  const auto runs = runs_.ended();
  ASSERT_EQ(runs.size(), 3u);
  // Before, the next call was handed its turn ahead of the answer's write, which then waited
  // for the whole of that call.
  EXPECT_GT(ms(runs[2].ended - arrived), 0) << "ms before the next call ended";
}

// HTTP/2 with a 4 KiB stream window: every part of the answer waits for the client's
// WINDOW_UPDATE, which the worker must read; the next call runs once the answer is through.
TEST_F(OneWorker, AnHttp2AnswerThatNeedsManyWindowsIsWrittenBeforeTheNextCallRuns) {
  serve();
  http::testing::RawH2Client client(server_->address());
  ASSERT_TRUE(client.connected());
  client.send(h2::preface({{0x4 /*INITIAL_WINDOW_SIZE*/, 4096}}) + h2_post(1, embed_body(600)));
  ASSERT_TRUE(runs_.wait_until_begun(1));
  client.send(h2_post(3, embed_body(1)));

  std::optional<Clock::time_point> arrived;
  std::size_t taken = 0;
  const auto take_window = [&](std::uint32_t stream) {
    const std::size_t got = client.stream(stream).body_size;
    if (got > taken) {
      client.send(h2::window_update(stream, static_cast<std::uint32_t>(got - taken)) +
                  h2::window_update(0, static_cast<std::uint32_t>(got - taken)));
      taken = got;
    }
  };
  while (!client.stream(1).ended) {
    ASSERT_TRUE(client.run_until(
        [&] { return client.stream(1).ended || client.stream(1).body_size > taken; }, 10s));
    take_window(1);
  }
  arrived = Clock::now();
  EXPECT_GT(client.stream(1).body_size, 90'000u);
  taken = 0;
  while (!client.stream(3).ended) {
    ASSERT_TRUE(client.run_until(
        [&] { return client.stream(3).ended || client.stream(3).body_size > taken; }, 10s));
    take_window(3);
  }
  EXPECT_EQ(client.stream(3).status, 200u);
  const auto runs = runs_.ended();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_GT(ms(runs[1].ended - *arrived), 0) << "ms before the next call ended";
}

// A client that opens no window for its answer holds the next call back for the bound only, and
// its answer still waits for it.
TEST_F(OneWorker, AnAnswerItsClientDoesNotTakeHoldsTheNextCallBackForTheBoundOnly) {
  constexpr auto kHold = 300ms;
  http::ServeOptions options;
  options.drain_timeout = 500ms;  // the stalled answer holds its connection at the end
  serve(options, kHold);
  http::testing::RawH2Client stalled(server_->address());
  ASSERT_TRUE(stalled.connected());
  stalled.send(h2::preface({{0x4 /*INITIAL_WINDOW_SIZE*/, 0}}) + h2_post(1, embed_body(10)));
  ASSERT_TRUE(runs_.wait_until_begun(1));
  Fd next = http::testing::connect_to(server_->address());
  http::testing::send_all(next, post(embed_body(1)));
  const auto answer = http::testing::read_reply(next);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  const auto runs = runs_.ended();
  ASSERT_EQ(runs.size(), 2u);
  // Without the bound the next call would wait for the stalled answer's 30-second bound.
  EXPECT_LT(ms(runs[1].begun - runs[0].ended), ms(kHold + 1s));
  stalled.read_arrived();
  EXPECT_EQ(stalled.stream(1).status, 200u);
  EXPECT_EQ(stalled.stream(1).body_size, 0u);
}

// Eight calls queued, a stop during the first: the calls that began before the drain bound run,
// and their answers arrive; none begins after it, and the listener has ended within the bound
// plus the call running at it (with a second to spare).
TEST_F(OneWorker, AtTheDrainBoundTheQueuedCallsAreDroppedUnrun) {
  http::ServeOptions options;
  options.drain_timeout = 1s;
  serve(options);
  std::vector<Fd> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(http::testing::connect_to(server_->address()));
    http::testing::send_all(clients.back(), post(embed_body(1)));
  }
  ASSERT_TRUE(runs_.wait_until_begun(1));
  const auto stopped = Clock::now();
  server_->stop();
  const auto bound = stopped + options.drain_timeout;
  EXPECT_TRUE(server_->stopped_within(
      std::chrono::duration_cast<std::chrono::milliseconds>(options.drain_timeout + kCall + 1s)));

  std::size_t answered = 0;
  for (const Fd& client : clients) {
    if (const auto answer = http::testing::read_reply(client))
      answered += answer->status == 200 ? 1 : 0;
  }
  const auto begun = runs_.begun();
  ASSERT_GE(begun.size(), 1u);
  // Marked after the model run, a little after the call began; a call that began after the
  // bound would begin only when the one running at it ends.
  for (const auto at : begun) EXPECT_LT(ms(at - bound), ms(kCall / 2)) << "ms after the bound";
  const auto runs = runs_.ended();
  std::size_t ended_in_time = 0;
  for (const auto& run : runs) ended_in_time += run.ended < bound ? 1 : 0;
  EXPECT_GE(answered, ended_in_time);
  EXPECT_LE(answered, runs.size());
  EXPECT_LT(runs.size(), clients.size());
}

}  // namespace
}  // namespace tavo_embedderd
