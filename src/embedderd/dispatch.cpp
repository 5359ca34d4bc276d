/*
 * Binds the templated `answer` and `model_key` of dispatch_answer.h to EmbedderdState, so callers
 * need only these two plain functions.
 */
#include "embedderd/dispatch.h"

#include <utility>

#include "embedderd/dispatch_answer.h"

namespace tavo_embedderd::dispatch {

tavo_embedder_lib::rpc::JsonRpcResponse dispatch(std::shared_ptr<const EmbedderdState> state,
                                                 tavo_embedder_lib::rpc::JsonRpcRequest request,
                                                 const tavo_embedder_lib::ml::RunStop* stop) {
  // `state` is dereferenced unchecked: it must not be null.
  return answer(*state, std::move(request), stop);
}

std::optional<std::size_t> model_key(const EmbedderdState& state,
                                     const tavo_embedder_lib::rpc::JsonRpcRequest& request) {
  // The explicit template argument selects the template; without it this overload would be called
  // again.
  return model_key<EmbedderdState>(state, request);
}

}  // namespace tavo_embedderd::dispatch
