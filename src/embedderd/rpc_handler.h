#pragma once
// The handler behind POST /rpc and POST /: one HTTP request in, one JSON-RPC reply out.
#include "embedderd/app_ctx.h"
#include "embedderd/http/rpc_route.h"

namespace tavo_embedderd {

// Reads the request (body limit kMaxRequestBody of rpc_exchange.h), runs `dispatch` on the
// context's state, hands one usage record to usage_log::emit and returns the reply, always
// HTTP 200 with a JSON body. The route of the final router is
//   [ctx](http::RpcHttpRequest r) { return rpc_handler(ctx, std::move(r)); }
http::RpcHttpReply rpc_handler(const AppCtx& ctx, http::RpcHttpRequest request);

}  // namespace tavo_embedderd
