// The dispatcher and the request exchange over the tiny generated models.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "embedder_lib/config.h"
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "embedder_lib/proc_client.h"
#include "embedderd/dispatch.h"
#include "embedderd/http/router.h"
#include "embedderd/inference_gate.h"
#include "embedderd/quantize.h"
#include "embedderd/rpc_exchange.h"
#include "embedderd/rpc_handler.h"
#include "http_test_support.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tavo_embedderd {
namespace {

namespace config = tavo_embedder_lib::config;
using config::EmbedderModel;
using dispatch::EmbedderdState;
using tavo_embedder_lib::ml::embedder::OnnxEmbedder;
using tavo_embedder_lib::ml::reranker::OnnxReranker;
using tavo_embedder_lib::rpc::JsonRpcRequest;
using tavo_json::Value;

// Holds one EmbedderdState for the whole suite, loaded once from the generated test models. call
// sends a JSON-RPC request through the dispatcher and turns an error reply into {code, message},
// so a test can compare either outcome as a single Value.
class WithModels : public ::testing::Test {
 protected:
  // The runtime path is put into ORT_DYLIB_PATH before any model is created. Every model from
  // all_models and the reranker must load. An ASSERT failure returns from this function early, so
  // state_ is assigned only when all of them loaded.
  static void SetUpTestSuite() {
    ::setenv("ORT_DYLIB_PATH", TAVO_ORT_RUNTIME, 1);
    const std::string dir = TAVO_TEST_MODELS_DIR;
    auto state = std::make_shared<EmbedderdState>();
    for (const EmbedderModel m : config::all_models()) {
      auto e = OnnxEmbedder::create(config::model_path(dir, m), config::tokenizer_path(dir, m),
                                    config::max_length(m));
      ASSERT_TRUE(e) << config::debug_name(m) << ": " << e.error().message();
      state->embedders.emplace(m, std::move(*e));
    }
    auto r = OnnxReranker::create(config::reranker_model_path(dir),
                                  config::reranker_tokenizer_path(dir));
    ASSERT_TRUE(r) << r.error().message();
    state->reranker.emplace(std::move(*r));
    state_ = std::move(state);
  }
  // Drops the suite's reference once all its tests have run, so the models are released then.
  static void TearDownTestSuite() { state_.reset(); }

  static Value call(std::shared_ptr<const EmbedderdState> state, std::string_view method,
                    std::string_view params) {
    auto parsed = tavo_json::parse(params);
    EXPECT_TRUE(parsed) << params;
    // Every request carries id 1, so every reply must echo that id.
    auto reply = dispatch::dispatch(
        std::move(state), JsonRpcRequest{"2.0", 1, std::string(method), std::move(*parsed)});
    EXPECT_EQ(reply.id, Value(1));
    if (reply.error) return Value{{"code", reply.error->code}, {"message", reply.error->message}};
    return reply.result ? *reply.result : Value();
  }

  static std::shared_ptr<const EmbedderdState> state_;
};

std::shared_ptr<const EmbedderdState> WithModels::state_;

// For each model, the dispatched reply is compared with a direct embed of the same two texts. For
// int8 models, values and scale must equal quantize_int8 of the direct output exactly; the other
// models must carry the exact floats, labelled fp16.
TEST_F(WithModels, EmbedRepliesCarryTheModelOutput) {
  const std::vector<std::string_view> texts = {"hello world", "a second, longer text"};
  for (const EmbedderModel m : config::all_models()) {
    const Value result =
        call(state_, "embed",
             fmt::format(R"({{"texts":["hello world","a second, longer text"],"quality":{}}})",
                         config::quality(m)));
    const auto direct = state_->embedders.at(m).embed(texts);
    ASSERT_TRUE(direct) << direct.error().message();
    ASSERT_EQ(result.at("embeddings").size(), 2u) << tavo_json::write(result);
    EXPECT_EQ(result.at("dimensions"), config::dimensions(m));
    EXPECT_EQ(result.at("model"), std::string(config::model_label(m)));
    EXPECT_EQ(result.at("quality"), config::quality(m));
    for (std::size_t i = 0; i < 2; ++i) {
      const Value& v = result.at("embeddings")[i];
      const std::vector<float>& x = (*direct)[i];
      ASSERT_EQ(v.at("values").size(), x.size());
      if (config::is_int8_output(m)) {
        const auto q = dispatch::quantize_int8(x);
        EXPECT_EQ(v.at("precision"), "int8");
        EXPECT_EQ(v.at("scale").get<double>(), static_cast<double>(q.scale));
        for (std::size_t k = 0; k < x.size(); ++k) EXPECT_EQ(v.at("values")[k], q.values[k]);
      } else {
        EXPECT_EQ(v.at("precision"), "fp16");
        for (std::size_t k = 0; k < x.size(); ++k) {
          EXPECT_EQ(v.at("values")[k].get<double>(), static_cast<double>(x[k]));
        }
      }
    }
  }
}

// The request mixes the pair and object forms of docs, and the direct rerank gets the same three
// docs. With top_k 2 the reply must be the first two entries in the engine's order, with ids and
// scores matching exactly.
TEST_F(WithModels, RerankCutsTheEngineOrder) {
  const Value result =
      call(state_, "rerank",
           R"({"query":"what is a cat","docs":[["a","a cat is an animal"],)"
           R"({"id":"b","text":"stock prices fell"},["c","cats purr"]],"top_k":2})");
  const std::pair<std::string_view, std::string_view> docs[] = {
      {"a", "a cat is an animal"}, {"b", "stock prices fell"}, {"c", "cats purr"}};
  const auto direct = state_->reranker->rerank("what is a cat", docs);
  ASSERT_TRUE(direct) << direct.error().message();
  ASSERT_EQ(result.size(), 2u) << tavo_json::write(result);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(result[i].at("id"), (*direct)[i].id);
    EXPECT_EQ(result[i].at("score").get<double>(), static_cast<double>((*direct)[i].score));
  }
}

// With an empty state, embed and rerank fail with -32001 and name what is missing; quality 2 names
// SmallFp32. health still answers, reporting degraded and zero models.
TEST_F(WithModels, MissingModelsAreReported) {
  const auto empty = std::make_shared<const EmbedderdState>();
  EXPECT_EQ(tavo_json::write(call(empty, "embed", R"({"texts":[],"quality":2})")),
            R"({"code":-32001,"message":"Embedder not available for SmallFp32"})");
  EXPECT_EQ(tavo_json::write(call(empty, "rerank", R"({"query":"q","docs":[]})")),
            R"({"code":-32001,"message":"Reranker not available"})");
  EXPECT_EQ(
      tavo_json::write(call(empty, "health", "null")),
      R"({"model_count":0,"models_loaded":false,"reranker_available":false,"status":"degraded"})");
}

// Expected replies are first taken one after another. Then four threads each make ten calls;
// thread t starts at call t and steps through the list, so different methods run at once on the
// shared state. Each thread writes only its own mismatches vector, so they need no lock between
// them.
TEST_F(WithModels, ConcurrentCallsGiveTheSameReplies) {
  const std::pair<std::string_view, std::string_view> calls[] = {
      {"embed", R"({"texts":["one text","two"],"quality":1})"},
      {"embed", R"({"texts":["three"],"quality":2})"},
      {"embed", R"({"texts":["four five"],"quality":4})"},
      {"rerank", R"({"query":"q","docs":[["a","x y"],["b","z"]]})"},
      {"info", "null"},
  };
  std::vector<std::string> expected;
  for (const auto& [method, params] : calls) {
    expected.push_back(tavo_json::write(call(state_, method, params)));
  }
  std::vector<std::string> mismatches[4];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 10; ++round) {
          const std::size_t i = static_cast<std::size_t>(t + round) % std::size(calls);
          const std::string got = tavo_json::write(call(state_, calls[i].first, calls[i].second));
          if (got != expected[i]) mismatches[t].push_back(got);
        }
      });
    }
  }
  // m.front() is evaluated only when the expectation fails, which is exactly when m is non-empty.
  for (const auto& m : mismatches) EXPECT_TRUE(m.empty()) << m.front();
}

// serve_rpc is driven directly with a request from ::1; it dispatches to the shared state and
// collects usage records. kMaxEmbedTexts texts of "a b" are accepted (2048, by the expected
// counts). The record counts two words per text, giving 4096 in, and one embedding per text,
// giving 2048 out.
TEST_F(WithModels, LargeAndDeepRequestsThroughTheExchange) {
  std::vector<usage_log::UsageLogEntry> records;
  const auto serve = [&](std::string body) {
    return serve_rpc(
        http::RpcHttpRequest{"::1", {}, std::move(body), {}},
        [&](JsonRpcRequest r) { return dispatch::dispatch(state_, std::move(r)); },
        [&](usage_log::UsageLogEntry e) { records.push_back(std::move(e)); });
  };

  // A list of `n` texts "a b".
  const auto texts_of = [](std::size_t n) {
    std::string texts = "[";
    for (std::size_t i = 0; i < n; ++i) texts += i == 0 ? "\"a b\"" : ",\"a b\"";
    return texts + "]";
  };
  const auto big = serve(R"({"jsonrpc":"2.0","id":1,"method":"embed","params":{"texts":)" +
                         texts_of(dispatch::kMaxEmbedTexts) + "}}");
  const auto reply = tavo_json::parse(big.body);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->contains("result")) << big.body.substr(0, 200);
  EXPECT_EQ((*reply)["result"]["embeddings"].size(), 2048u);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].tokens_in, 4096u);
  EXPECT_EQ(records[0].tokens_out, 2048u);
  EXPECT_EQ(records[0].src_ipv6, "::1");

  // A body of 100,000 texts is read whole and refused by its count.
  EXPECT_EQ(serve(R"({"jsonrpc":"2.0","id":1,"method":"embed","params":{"texts":)" +
                  texts_of(100000) + "}}")
                .body,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid texts: 100000 texts, at most 2048"}})");
  // Clears the records so the check below counts only the health call.
  records.clear();

  // An id nested 126 arrays deep is accepted and echoed back unchanged in the reply.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  EXPECT_EQ(
      serve(R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"health"})").body,
      R"({"jsonrpc":"2.0","id":)" + deep +
          R"(,"result":{"model_count":4,"models_loaded":true,"reranker_available":true,"status":"ok"}})");
  EXPECT_EQ(records.size(), 1u);
}

// Calls that wait for a busy model hold no worker thread, and the calls that run leave one worker
// free: with two workers, every granted call stuck on its worker and more calls queued behind it,
// GET /health is still answered. Then each call gets the answer the dispatcher gives.
TEST_F(WithModels, CallsWaitingForABusyModelLeaveAWorkerForHealth) {
  // Declared before release, so it is destroyed after release; release's destructor lets the held
  // jobs go while the server's workers still exist.
  std::optional<http::testing::ServedListener> server;
  // Lets the calls go at the latest when the test ends, before the server does.
  struct Release {
    std::promise<void> promise;
    bool done = false;
    // Sets the promise only once. Later calls, including the one from the destructor, do nothing,
    // since setting a promise twice would throw.
    void now() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } release;
  std::shared_future<void> released = release.promise.get_future().share();
  // Each granted job is posted to the server's io context behind a wait on released, so a granted
  // call holds a worker thread until release.now(). server is captured by reference and used only
  // when a job is posted, which happens after the emplace below.
  auto gate = std::make_shared<InferenceGate>(
      dispatch::kModelKeys, InferenceGate::places_for(2),
      [&server, released](std::move_only_function<void()> job) {
        // Every granted call keeps its worker until the test lets it go, as a long run would.
        boost::asio::post(server->runtime().io(), [released, job = std::move(job)]() mutable {
          released.wait();
          job();
        });
      });
  // Bodies past 1 MiB are parsed one at a time, on a worker of their own choosing.
  auto parse_gate = std::make_shared<InferenceGate>(1, 1, [&server](std::move_only_function<void()> job) {
    boost::asio::post(server->runtime().io(), std::move(job));
  });
  const AppCtx ctx{state_, std::make_shared<tavo_embedder_lib::proc_client::ProcClient>(), gate, parse_gate};
  // Two worker threads; port 0 lets the system choose a free port, which address() reads back.
  server.emplace(http::final_router([ctx](http::RpcHttpRequest request, http::RpcReplySink reply) {
                   rpc_handler(ctx, std::move(request), std::move(reply));
                 }),
                 http::ServeOptions{}, http::SocketAddress{http::IpAddress::v4(127, 0, 0, 1), 0},
                 /*workers=*/2);

  const std::vector<std::string> params = {R"({"texts":["one"],"quality":1})",
                                           R"({"texts":["two","three"],"quality":1})",
                                           R"({"texts":["four"],"quality":2})",
                                           R"({"query":"q","documents":[["a","one"],["b","two"]]})",
                                           // A large body: waits for its turn to be parsed.
                                           R"({"texts":["five"],)" + std::string(1536 * 1024, ' ') +
                                               R"("quality":2})"};
  std::vector<http::testing::Fd> calls;
  // Sends each body twice, ten requests in all, each on its own connection and without reading
  // replies, so gated calls and the large-body parse pile up behind the workers.
  for (std::size_t i = 0; i < params.size() * 2; ++i) {
    const std::string& p = params[i % params.size()];
    const std::string method = p.starts_with(R"({"query")") ? "rerank" : "embed";
    const std::string body =
        fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{}}})", method, p);
    calls.push_back(http::testing::connect_to(server->address()));
    http::testing::send_all(calls.back(), fmt::format("POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-length: {}\r\n\r\n{}",
                                                      body.size(), body));
  }
  // Asked while every gated call is still held; the server must answer it with 200.
  const auto health = http::testing::request_once(
      server->address(), "GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);

  // Lets all held jobs run. Each connection's result must then equal what the dispatcher returns
  // directly for the same params.
  release.now();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& p = params[i % params.size()];
    const std::string method = p.starts_with(R"({"query")") ? "rerank" : "embed";
    const auto reply = http::testing::read_reply(calls[i]);
    ASSERT_TRUE(reply) << i;
    const auto got = tavo_json::parse(reply->body);
    ASSERT_TRUE(got) << reply->body;
    EXPECT_EQ(tavo_json::write((*got)["result"]), tavo_json::write(call(state_, method, p))) << p;
  }
}

}  // namespace
}  // namespace tavo_embedderd
