// Prints, one line each:
//   dispatch.health: the cost of one `health` request through rpc_handler (body to reply text,
//     usage record included), against the 5 us target;
//   dispatch.embed32.<model>: one `embed` of 32 texts through the exchange against
//     OnnxEmbedder::embed on the same texts;
//   dispatch.embed32.<model>.overhead: parameter reading, quantisation and reply writing of that
//     call, as a share of OnnxEmbedder::embed (target at most 0.05).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "embedder_lib/config.h"
#include "embedderd/dispatch.h"
#include "embedderd/dispatch_results.h"
#include "embedderd/inference_gate.h"
#include "embedderd/rpc_exchange.h"
#include "embedderd/rpc_handler.h"
#include "embedder_lib/proc_client.h"
#include "embedderd/usage_log.h"
#include "json/writer.h"

namespace {

namespace config = tavo_embedder_lib::config;
using tavo_embedderd::dispatch::EmbedderdState;
using Clock = std::chrono::steady_clock;

// Median seconds per call over `rounds` rounds of `calls` calls.
template <class F>
double median_seconds(int rounds, int calls, F&& f) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    samples.push_back(std::chrono::duration<double>(Clock::now() - start).count() / calls);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

std::vector<std::string> sample_texts() {
  const char* words[] = {"retrieval", "of",    "the",   "daemon",   "vector",  "model", "quality",
                         "search",    "index", "query", "document", "ranking", "token", "text"};
  std::vector<std::string> texts;
  for (int t = 0; t < 32; ++t) {
    std::string s;
    for (int w = 0; w < 24; ++w) {
      if (w) s += ' ';
      s += words[(t * 7 + w * 3) % std::size(words)];
    }
    texts.push_back(std::move(s));
  }
  return texts;
}

// The daemon's own handler, with a standalone supervisor handle and a gate that runs a call on
// the calling thread as soon as its model is free.
tavo_embedderd::http::RpcHttpReply serve(const std::shared_ptr<const EmbedderdState>& state,
                                         const std::string& body) {
  static const auto standalone = std::make_shared<tavo_embedder_lib::proc_client::ProcClient>();
  static const auto gate = std::make_shared<tavo_embedderd::InferenceGate>(
      tavo_embedderd::dispatch::kModelKeys, 1,
      [](std::move_only_function<void()> job) { job(); });
  const tavo_embedderd::AppCtx ctx{state, standalone, gate, nullptr};
  tavo_embedderd::http::RpcHttpReply reply;
  tavo_embedderd::rpc_handler(ctx, tavo_embedderd::http::RpcHttpRequest{"127.0.0.1", {}, body, {}},
                              [&](tavo_embedderd::http::RpcHttpReply r) { reply = std::move(r); });
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dispatch_bench MODELS_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto state = std::make_shared<EmbedderdState>();
  for (const auto m : {config::EmbedderModel::SmallInt8, config::EmbedderModel::SmallFp32}) {
    auto e = tavo_embedder_lib::ml::embedder::OnnxEmbedder::create(
        config::model_path(dir, m), config::tokenizer_path(dir, m), config::max_length(m));
    if (!e) {
      std::fprintf(stderr, "dispatch_bench: %s\n", e.error().message().c_str());
      return 1;
    }
    state->embedders.emplace(m, std::move(*e));
  }
  const std::shared_ptr<const EmbedderdState> shared = state;

  const std::string health = R"({"jsonrpc":"2.0","id":1,"method":"health"})";
  const double health_s = median_seconds(15, 20000, [&] { serve(shared, health); });
  fmt::print("dispatch.health: {:.3f} us/call ({:.2f} x 5us target)\n", health_s * 1e6,
             health_s * 1e6 / 5.0);

  const std::vector<std::string> texts = sample_texts();
  std::vector<std::string_view> views(texts.begin(), texts.end());
  tavo_json::Value list = tavo_json::Value::array();
  for (const auto& t : texts) list.push_back(t);
  for (const auto m : {config::EmbedderModel::SmallInt8, config::EmbedderModel::SmallFp32}) {
    const auto& embedder = state->embedders.at(m);
    const std::string body = fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"embed","params":{{"texts":{},"quality":{}}}}})",
        tavo_json::write(list), config::quality(m));
    const auto vectors = embedder.embed(views);
    if (!vectors) {
      std::fprintf(stderr, "dispatch_bench: %s\n", vectors.error().message().c_str());
      return 1;
    }
    serve(shared, body);  // warm-up
    // Alternating calls, so that both sides see the same machine load; medians of each.
    std::vector<double> engine_samples;
    std::vector<double> handler_samples;
    for (int r = 0; r < 9; ++r) {
      engine_samples.push_back(median_seconds(1, 1, [&] { (void)embedder.embed(views); }));
      handler_samples.push_back(median_seconds(1, 1, [&] { serve(shared, body); }));
    }
    std::sort(engine_samples.begin(), engine_samples.end());
    std::sort(handler_samples.begin(), handler_samples.end());
    const double engine_s = engine_samples[engine_samples.size() / 2];
    const double handler_s = handler_samples[handler_samples.size() / 2];
    // The layer's own work, without inference: body to request and params, vectors to reply text.
    const double layer_s = median_seconds(15, 50, [&] {
      auto parsed = tavo_embedderd::read_rpc_body(body);
      auto params = tavo_embedderd::dispatch::read_embed_params(parsed->params);
      auto result = tavo_embedderd::dispatch::embed_result(m, params->quality, *vectors);
      auto reply = tavo_embedder_lib::rpc::JsonRpcResponse::success(1, std::move(result));
      auto text = tavo_embedder_lib::rpc::write_response(reply);
      asm volatile("" : : "g"(text.data()) : "memory");
    });
    const std::string name = fmt::format("dispatch.embed32.{}", config::debug_name(m));
    fmt::print("{}: {:.3f} ms/call ({:.3f} x OnnxEmbedder::embed)\n", name, handler_s * 1e3,
               handler_s / engine_s);
    fmt::print("{}.overhead: {:.1f} us/call ({:.4f} x OnnxEmbedder::embed)\n", name, layer_s * 1e6,
               layer_s / engine_s);
  }
  return 0;
}
