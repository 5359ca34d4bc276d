#include "embedderd/rpc_handler.h"

#include <utility>

#include "embedderd/dispatch.h"
#include "embedderd/rpc_exchange.h"
#include "embedderd/usage_log.h"

namespace tavo_embedderd {

http::RpcHttpReply rpc_handler(const AppCtx& ctx, http::RpcHttpRequest request) {
  return serve_rpc(
      std::move(request),
      [&](tavo_embedder_lib::rpc::JsonRpcRequest r) {
        return dispatch::dispatch(ctx.state, std::move(r));
      },
      [&](usage_log::UsageLogEntry entry) { usage_log::emit(std::move(entry), ctx.proc_client); });
}

}  // namespace tavo_embedderd
