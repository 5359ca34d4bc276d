#include "embedderd/run_daemon.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "embedder_lib/api/stats.h"
#include "embedder_lib/config.h"
#include "embedder_lib/config_env.h"
#include "embedder_lib/download.h"
#include "embedder_lib/logging/init_tracing.h"
#include "embedder_lib/logging/log.h"
#include "embedder_lib/proc_client.h"
#include "embedder_lib/state.h"
#include "embedderd/app_ctx.h"
#include "embedderd/blocking_job.h"
#include "embedderd/call_turns.h"
#include "embedderd/dispatch.h"
#include "embedderd/inference_gate.h"
#include "embedderd/http/listener.h"
#include "embedderd/http/router.h"
#include "embedderd/http/signal_task.h"
#include "embedderd/http/stop.h"
#include "embedderd/rpc_handler.h"
#include "embedderd/startup_markers.h"

namespace tavo_embedderd {

namespace asio = boost::asio;
using tavo_embedder_lib::Error;
using tavo_embedder_lib::proc_client::ProcClient;

namespace {

constexpr const char* kTarget = "tavo_embedderd";
constexpr const char* kDownloadSource = "tavo_embedderd.init.model_download";
constexpr const char* kLoadSource = "tavo_embedderd.init.model_load";
constexpr const char* kServiceName = "tavo_embedderd";
constexpr const char* kServiceVersion = "0.5.0";
// How long the start-up listeners' open connections may finish once the models are ready.
constexpr auto kStartupDrain = std::chrono::seconds(1);

Error bind_error(const http::SocketAddress& address, const std::error_code& cause) {
  return Error::from_os(cause.value()).context(fmt::format("Failed to bind {}", address.text()));
}

// "Q3 (Quality)".
std::string model_name(tavo_embedder_lib::config::EmbedderModel model) {
  return fmt::format("Q{} ({})", tavo_embedder_lib::config::quality(model),
                     tavo_embedder_lib::config::model_label(model));
}

struct StartupListener {
  http::StopSender stop;
  http::ListenerTask task;
};

}  // namespace

asio::awaitable<std::expected<void, Error>, asio::any_io_executor> run_daemon(
    http::Runtime& runtime, asio::thread_pool& blocking) {
  namespace config_env = tavo_embedder_lib::config_env;

  // 1-3: logging, then the models directory and the ONNX Runtime library path.
  tavo_embedder_lib::logging::init_tracing();
  TAVO_INFO(kTarget, "TavoEmbedderD - Loading models...");
  auto env = config_env::Environment::process();
  const std::string models_dir = config_env::models_dir(env);
  config_env::settle_ort_dylib_path(env);

  // 4: the supervisor probe; a failed probe means standalone operation.
  auto probe = ProcClient::connect();
  const auto proc = std::make_shared<ProcClient>(co_await std::move(probe));
  if (proc->connected()) {
    TAVO_INFO(kTarget, "Connected to tavo_proc for log forwarding");
  } else {
    TAVO_INFO(kTarget, "Tavo Proc not available — running standalone (log forwarding disabled)");
  }
  auto milestone = [&proc](const char* source, std::string content) {
    return proc->log(source, std::move(content), {"init"});
  };
  // Every awaited operation is made into a named awaitable first: g++ 12 destroys temporaries
  // of a co_await expression twice when it suspends.

  // 5: port, extra listen address, listen list.
  const std::uint16_t port = config_env::port(env);
  const std::vector<http::SocketAddress> listen =
      config_env::listen_list(config_env::extra_listen_address(env), port);

  // One budget for the request bodies of every listener of the process.
  http::ServeOptions serve_options;
  serve_options.body_budget = http::make_body_budget(http::kDefaultBodyBudget);

  // 6-7: start-up listeners answering /health, one per entry, each bound after the previous.
  // They serve only /health, so their drain is short: a client that leaves a request half sent
  // cannot keep the port closed once the models are ready.
  const http::Router startup = http::startup_router();
  http::ServeOptions startup_options = serve_options;
  startup_options.drain_timeout = kStartupDrain;
  std::vector<StartupListener> startup_listeners;
  for (const auto& address : listen) {
    auto listener = http::bind_listener(address);
    if (!listener) co_return std::unexpected(bind_error(address, listener.error()));
    TAVO_INFO(kTarget, "Listening on http://{} (startup phase — loading models)", address.text());
    http::StartupStop stop = http::make_startup_stop();
    http::ListenerTask task =
        http::serve_listener(runtime, std::move(*listener), startup, std::move(stop.receiver), startup_options);
    startup_listeners.push_back({std::move(stop.sender), std::move(task)});
  }

  // 8-9: fetch missing model files; a failure only costs a warning.
  STARTUP_PHASE.set("downloading_models");
  auto checking = milestone(kDownloadSource, "Checking/downloading models...");
  co_await std::move(checking);
  TAVO_INFO(kTarget, "Checking for missing models...");
  std::expected<void, Error> downloaded;
  try {
    auto job = on_blocking_pool(blocking, [dir = models_dir] {
      return tavo_embedder_lib::download::ensure_models_downloaded(dir);
    });
    downloaded = co_await std::move(job);
  } catch (...) {
    downloaded = std::unexpected(Error("download thread panicked"));
  }
  if (!downloaded)
    TAVO_WARN(kTarget, "Failed to download some models: {}", downloaded.error().message());

  // 10-12: the embedding models; none at all ends start-up.
  STARTUP_PHASE.set("loading_embedder_models");
  auto loading = milestone(kLoadSource, "Loading embedder models...");
  co_await std::move(loading);
  TAVO_INFO(kTarget, "Loading all embedder models...");
  tavo_embedder_lib::state::EmbedderMap embedders;
  try {
    auto job = on_blocking_pool(
        blocking, [dir = models_dir] { return tavo_embedder_lib::state::load_all_embedders(dir); });
    embedders = co_await std::move(job);
  } catch (...) {
    co_return std::unexpected(
        Error(failure_text(std::current_exception())).context("model loading thread panicked"));
  }
  if (embedders.empty()) {
    co_return std::unexpected(Error(fmt::format("No embedder models found in {}", models_dir)));
  }
  std::vector<std::string> names;
  for (const auto& entry : embedders) names.push_back(model_name(entry.first));
  TAVO_INFO(kTarget, "Loaded {} embedder models: {}", names.size(), fmt::join(names, ", "));
  auto models_ready =
      milestone(kLoadSource, fmt::format("Embedder models ready: {}", fmt::join(names, ", ")));
  co_await std::move(models_ready);

  // 13-14: the reranker; its absence is not fatal.
  STARTUP_PHASE.set("loading_reranker");
  auto loading_reranker = milestone(kLoadSource, "Loading reranker model...");
  co_await std::move(loading_reranker);
  std::optional<tavo_embedder_lib::state::OnnxReranker> reranker;
  try {
    auto job = on_blocking_pool(
        blocking, [dir = models_dir] { return tavo_embedder_lib::state::load_reranker(dir); });
    reranker = co_await std::move(job);
  } catch (...) {
    reranker.reset();
  }
  const char* reranker_text = reranker ? "loaded" : "not available";
  TAVO_INFO(kTarget, "Reranker: {}", reranker_text);
  auto reranker_done =
      milestone(kLoadSource, reranker ? "Reranker ready" : "Reranker not available");
  co_await std::move(reranker_done);

  // 15: freeze the engine state, then publish readiness.
  auto state = std::make_shared<dispatch::EmbedderdState>();
  for (auto& [model, embedder] : embedders) state->embedders.emplace(model, std::move(embedder));
  state->reranker = std::move(reranker);
  MODELS_READY.set();
  STARTUP_PHASE.set("ready");
  auto all_ready = milestone(kLoadSource, "All models loaded — tavo_embedderd ready");
  co_await std::move(all_ready);

  // 16: stop every start-up listener, then wait for each; how they ended does not matter.
  for (auto& entry : startup_listeners) entry.stop.send();
  for (auto& entry : startup_listeners) {
    try {
      auto job = on_blocking_pool(blocking, [task = &entry.task] { return task->wait(); });
      co_await std::move(job);
    } catch (...) {
    }
  }

  // 17: the final router around the application context, and the summary line.
  // Calls that run a model wait in the gate; they run on the runtime's workers, on at most one
  // fewer than there are, so accepting, framing and /health always find a thread. With one
  // worker, each waits for the answer before it to be written (call_turns.h).
  const InferenceGate::Post on_workers = post_to_workers(runtime);
  auto gate = std::make_shared<InferenceGate>(dispatch::kModelKeys, InferenceGate::places_for(runtime.workers()),
                                              on_workers);
  // Large bodies are parsed one at a time, so that one at most is held twice (as text and as
  // parsed value) beside the body budget.
  auto parse_gate = std::make_shared<InferenceGate>(1, 1, on_workers);
  const AppCtx ctx{state, proc, gate, parse_gate, hold_turn_until_written(runtime)};
  const http::Router final = http::final_router(
      [ctx](http::RpcHttpRequest request, http::RpcReplySink reply) {
        rpc_handler(ctx, std::move(request), std::move(reply));
      });
  std::vector<std::string> listen_urls;
  for (const auto& address : listen) listen_urls.push_back("http://" + address.text());
  const double memory_mb =
      static_cast<double>(tavo_embedder_lib::api::stats::get_process_memory()) / 1048576.0;
  TAVO_INFO(kTarget, "service={} version={} models={} reranker={} memory={:.1f}MB listen={}",
            kServiceName, kServiceVersion, fmt::join(names, ","), reranker_text, memory_mb,
            fmt::join(listen_urls, ","));

  // 18: SIGTERM and SIGINT from now on raise the one stop notification. No call starts after the
  // drain bound, whatever the connections' cut still waits for.
  const http::StopNotification stop;
  cut_at_drain_bound(stop, serve_options.drain_timeout, {gate, parse_gate});
  http::signal_task(runtime, stop);

  // 19: the final listeners.
  std::vector<http::ListenerTask> final_listeners;
  for (const auto& address : listen) {
    auto listener = http::bind_listener(address);
    if (!listener) co_return std::unexpected(bind_error(address, listener.error()));
    TAVO_INFO(kTarget, "Listening on http://{}", address.text());
    final_listeners.push_back(http::serve_listener(runtime, std::move(*listener), final, stop, serve_options));
  }

  // 20: serve until every final listener has drained.
  for (auto& task : final_listeners) {
    std::expected<void, http::ListenerFailure> ended;
    try {
      auto job = on_blocking_pool(blocking, [task = &task] { return task->wait(); });
      ended = co_await std::move(job);
    } catch (...) {
      ended = std::unexpected(http::ListenerFailure{http::ListenerFailure::Kind::Panicked,
                                                    failure_text(std::current_exception())});
    }
    if (ended) continue;
    if (ended.error().kind == http::ListenerFailure::Kind::Io) {
      TAVO_WARN(kTarget, "listener task ended with error: {}", ended.error().message);
    } else {
      TAVO_WARN(kTarget, "listener task panicked: {}", ended.error().message);
    }
  }
  co_return std::expected<void, Error>{};
}

}  // namespace tavo_embedderd
