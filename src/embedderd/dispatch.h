#pragma once
// Answering one parsed JSON-RPC request against the loaded models.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>

#include "embedder_lib/config.h"
#include "embedder_lib/ml/embedder.h"
#include "embedder_lib/ml/reranker.h"
#include "embedder_lib/rpc.h"
#include "embedderd/dispatch_params.h"

namespace tavo_embedderd::dispatch {

// The engine state of the serving daemon; read-only once serving starts.
struct EmbedderdState {
  // Only the models that loaded.
  std::map<tavo_embedder_lib::config::EmbedderModel, tavo_embedder_lib::ml::embedder::OnnxEmbedder>
      embedders;
  std::optional<tavo_embedder_lib::ml::reranker::OnnxReranker> reranker;
};

// Runs the request's method ("health", "info", "embed", "rerank") on the calling thread,
// inference included. Never fails as a call: every failure is a reply with `error` set; the
// reply always carries the request's id. `stop`, when given, goes to the model call: once it
// is requested, an embed or rerank call ends with the engine failure "call stopped before it
// finished".
tavo_embedder_lib::rpc::JsonRpcResponse dispatch(
    std::shared_ptr<const EmbedderdState> state, tavo_embedder_lib::rpc::JsonRpcRequest request,
    const tavo_embedder_lib::ml::RunStop* stop = nullptr);

// The model `dispatch` will run for the request, as a key below kModelKeys (the four embedders
// by discriminant, then the reranker), or nothing when it runs none and answers at once.
std::optional<std::size_t> model_key(const EmbedderdState& state,
                                     const tavo_embedder_lib::rpc::JsonRpcRequest& request);

}  // namespace tavo_embedderd::dispatch
