#pragma once
// The method bodies of `dispatch`, written against any state that offers `embedders` (a map
// from EmbedderModel to something with `embed(span<const string_view>, const RunStop*)`) and
// `reranker` (an optional of something with
// `rerank(query, span<const pair<string_view, string_view>>, const RunStop*)`), the way
// EmbedderdState does. The stop is passed on as given, null included.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedder_lib/config.h"
#include "embedder_lib/rpc.h"
#include "embedderd/dispatch_params.h"
#include "embedderd/dispatch_results.h"

namespace tavo_embedder_lib::ml {
class RunStop;
}

namespace tavo_embedderd::dispatch {

namespace answer_detail {

using tavo_embedder_lib::ml::RunStop;
using tavo_embedder_lib::rpc::JsonRpcError;

template <class State>
std::expected<tavo_json::Value, JsonRpcError> embed(const State& state,
                                                    const tavo_json::Value& params,
                                                    const RunStop* stop) {
  auto read = read_embed_params(params);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto model = model_for_quality(read->quality);
  const auto found = state.embedders.find(model);
  if (found == state.embedders.end()) {
    return std::unexpected(JsonRpcError{
        tavo_embedder_lib::rpc::kModelUnavailable,
        "Embedder not available for " + std::string(tavo_embedder_lib::config::debug_name(model))});
  }
  std::vector<std::vector<float>> vectors;
  if (!read->texts.empty()) {
    auto out = found->second.embed(std::span<const std::string_view>(read->texts), stop);
    if (!out) {
      return std::unexpected(
          JsonRpcError{tavo_embedder_lib::rpc::kEngineFailure, out.error().message()});
    }
    vectors = std::move(*out);
  }
  return embed_result(model, read->quality, vectors);
}

template <class State>
std::expected<tavo_json::Value, JsonRpcError> rerank(const State& state,
                                                     const tavo_json::Value& params,
                                                     const RunStop* stop) {
  auto read = read_rerank_params(params);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!state.reranker) {
    return std::unexpected(
        JsonRpcError{tavo_embedder_lib::rpc::kModelUnavailable, "Reranker not available"});
  }
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(read->docs.size());
  for (const RerankDoc& doc : read->docs) pairs.emplace_back(doc.id, doc.text);
  auto hits = state.reranker->rerank(
      read->query, std::span<const std::pair<std::string_view, std::string_view>>(pairs), stop);
  if (!hits) {
    return std::unexpected(
        JsonRpcError{tavo_embedder_lib::rpc::kEngineFailure, hits.error().message()});
  }
  return rerank_result(*hits, read->top_k);
}

template <class State>
std::vector<tavo_embedder_lib::config::EmbedderModel> loaded_models(const State& state) {
  std::vector<tavo_embedder_lib::config::EmbedderModel> loaded;
  loaded.reserve(state.embedders.size());
  for (const auto& entry : state.embedders) loaded.push_back(entry.first);
  return loaded;
}

}  // namespace answer_detail

// The model that `answer` will run for this request, or nothing when it runs none: another
// method, params that fail to read (capped lists included), or a model that is not loaded. Only
// requests with a key wait for their model; the others are answered at once.
template <class State>
std::optional<std::size_t> model_key(const State& state,
                                     const tavo_embedder_lib::rpc::JsonRpcRequest& request) {
  if (request.method == "embed") {
    const auto read = read_embed_params(request.params);
    if (!read || read->texts.empty()) return std::nullopt;
    const auto model = model_for_quality(read->quality);
    if (state.embedders.find(model) == state.embedders.end()) return std::nullopt;
    return static_cast<std::size_t>(model);
  }
  if (request.method == "rerank") {
    const auto read = read_rerank_params(request.params);
    if (!read || read->docs.empty() || !state.reranker) return std::nullopt;
    return kRerankerKey;
  }
  return std::nullopt;
}

template <class State>
tavo_embedder_lib::rpc::JsonRpcResponse answer(
    const State& state, tavo_embedder_lib::rpc::JsonRpcRequest request,
    const tavo_embedder_lib::ml::RunStop* stop = nullptr) {
  using tavo_embedder_lib::rpc::JsonRpcResponse;
  const std::string_view method = request.method;
  const bool reranker = state.reranker.has_value();
  std::expected<tavo_json::Value, tavo_embedder_lib::rpc::JsonRpcError> result;
  if (method == "health") {
    result = health_result(state.embedders.size(), reranker);
  } else if (method == "info") {
    result = info_result(answer_detail::loaded_models(state), reranker);
  } else if (method == "embed") {
    result = answer_detail::embed(state, request.params, stop);
  } else if (method == "rerank") {
    result = answer_detail::rerank(state, request.params, stop);
  } else {
    return JsonRpcResponse::failure(std::move(request.id), tavo_embedder_lib::rpc::kMethodNotFound,
                                    "Method not found: " + request.method);
  }
  if (!result) {
    return JsonRpcResponse::failure(std::move(request.id), result.error().code,
                                    std::move(result.error().message));
  }
  return JsonRpcResponse::success(std::move(request.id), std::move(*result));
}

}  // namespace tavo_embedderd::dispatch
