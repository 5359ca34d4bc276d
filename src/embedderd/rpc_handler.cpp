#include "embedderd/rpc_handler.h"

#include <chrono>
#include <optional>
#include <utility>

#include "embedder_lib/ml/run_stop.h"
#include "embedderd/dispatch.h"
#include "embedderd/free_memory.h"
#include "embedderd/http/listener.h"
#include "embedderd/inference_gate.h"
#include "embedderd/rpc_exchange.h"
#include "embedderd/usage_log.h"

namespace tavo_embedderd {

namespace {

// Parses the body, then answers at once or waits in the gate for the model. `parsing` is the
// parse gate's ticket of a large body, given back once the body is parsed; `large` calls give the
// allocator's free memory back when they end.
void serve(const AppCtx& ctx, http::RpcHttpRequest request, http::RpcReplySink reply,
           std::optional<InferenceGate::Ticket> parsing) {
  const bool large = parsing.has_value();
  CancelToken cancel = request.cancel;
  auto begun = begin_rpc(std::move(request));
  parsing.reset();
  if (!begun) {
    reply(std::move(begun.error()));
    if (large) give_back_free_memory();
    return;
  }
  auto emit = [proc = ctx.proc_client](usage_log::UsageLogEntry entry) {
    usage_log::emit(std::move(entry), proc);
  };
  // The call's time runs from here, so a wait for the model counts in its usage record.
  const auto start = std::chrono::steady_clock::now();
  const auto key = dispatch::model_key(*ctx.state, begun->request);
  if (!key) {
    auto answer = dispatch::dispatch(ctx.state, std::move(begun->request));
    reply(end_rpc(std::move(*begun), start, answer, emit));
    if (large) give_back_free_memory();
    return;
  }
  // A call whose client goes while it waits leaves the gate unrun, and drops `reply`; one whose
  // client goes while it runs stops its model runs.
  CancelToken running = cancel;
  ctx.gate->enter(*key, std::move(cancel),
                  [state = ctx.state, hold = ctx.hold_turn, exchange = std::move(*begun), start, emit, large,
                   running, reply = std::move(reply)](InferenceGate::Ticket ticket) mutable {
                    try {
                      tavo_embedder_lib::ml::RunStop stop;
                      const auto stopping = running.on_cancel([&stop] { stop.request(); });
                      auto answer = dispatch::dispatch(state, std::move(exchange.request), &stop);
                      if (!hold) {
                        ticket.release();
                        reply(end_rpc(std::move(exchange), start, answer, emit));
                      } else {
                        // The next call waits until this answer has been written.
                        http::RpcHttpReply out = end_rpc(std::move(exchange), start, answer, emit);
                        out.keep_until_written = hold(std::move(ticket));
                        reply(std::move(out));
                      }
                    } catch (...) {
                      // A failure without an answer drops `reply`, which ends only this request.
                    }
                    if (large) give_back_free_memory();
                  });
}

}  // namespace

void rpc_handler(const AppCtx& ctx, http::RpcHttpRequest request, http::RpcReplySink reply) {
  if (!ctx.parse_gate || !request.body || request.body->size() <= http::kSmallBody) {
    serve(ctx, std::move(request), std::move(reply), std::nullopt);
    return;
  }
  // A large body waits for its turn to be parsed; one whose client goes meanwhile is dropped.
  CancelToken cancel = request.cancel;
  ctx.parse_gate->enter(0, std::move(cancel),
                        [ctx, request = std::move(request), reply = std::move(reply)](InferenceGate::Ticket ticket) mutable {
                          serve(ctx, std::move(request), std::move(reply), std::move(ticket));
                        });
}

}  // namespace tavo_embedderd
