#include "embedderd/rpc_handler.h"

#include <chrono>
#include <utility>

#include "embedderd/dispatch.h"
#include "embedderd/inference_gate.h"
#include "embedderd/rpc_exchange.h"
#include "embedderd/usage_log.h"

namespace tavo_embedderd {

void rpc_handler(const AppCtx& ctx, http::RpcHttpRequest request, http::RpcReplySink reply) {
  CancelToken cancel = request.cancel;
  auto begun = begin_rpc(std::move(request));
  if (!begun) {
    reply(std::move(begun.error()));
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
    return;
  }
  // A call whose client goes while it waits leaves the gate unrun, and drops `reply`.
  ctx.gate->enter(*key, std::move(cancel),
                  [state = ctx.state, exchange = std::move(*begun), start, emit,
                   reply = std::move(reply)](InferenceGate::Ticket ticket) mutable {
                    try {
                      auto answer = dispatch::dispatch(state, std::move(exchange.request));
                      ticket.release();
                      reply(end_rpc(std::move(exchange), start, answer, emit));
                    } catch (...) {
                      // A failure without an answer drops `reply`, which ends only this request.
                    }
                  });
}

}  // namespace tavo_embedderd
