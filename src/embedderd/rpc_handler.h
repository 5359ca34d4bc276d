#pragma once
// The handler behind POST /rpc and POST /: one HTTP request in, one JSON-RPC reply out.
#include "embedderd/app_ctx.h"
#include "embedderd/http/rpc_route.h"

namespace tavo_embedderd {

// Reads the request (body limit kMaxRequestBody of rpc_exchange.h), runs `dispatch` on the
// context's state, hands one usage record to usage_log::emit and gives the reply, always HTTP 200
// with a JSON body, to `reply`. A call that runs a model waits in the context's gate for the
// model and a place, without holding the calling thread, and then runs on the thread the gate
// hands it to; when the request's cancel token fires while it waits, it leaves the gate unrun
// and drops `reply`. It gives its model and place back as its answer is made, or, when the
// context has `hold_turn`, keeps them in the reply until the reply has been written. A body larger than the body budget's small ones (http::kSmallBody) first waits in the context's parse gate, if it
// has one, to be parsed alone. Every other call is answered before this returns. The route of the
// final router is
//   [ctx](http::RpcHttpRequest r, http::RpcReplySink s) { rpc_handler(ctx, std::move(r), std::move(s)); }
void rpc_handler(const AppCtx& ctx, http::RpcHttpRequest request, http::RpcReplySink reply);

}  // namespace tavo_embedderd
