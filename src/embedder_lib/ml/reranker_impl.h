#pragma once
// Internal to the engine (and its tests): the fields of the loaded reranker.
#include <cstddef>
#include <expected>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "embedder_lib/ml/ort.h"
#include "embedder_lib/ml/reranker.h"
#include "embedder_lib/ml/tokenize.h"

namespace tavo_embedder_lib::ml::reranker {

// Members are destroyed bottom-up: the tokenizer first, then the session.
struct OnnxReranker::Impl {
  Impl(tokenize::Tokenizer tok, Session s, std::size_t cap)
      : max_length(cap), session(std::move(s)), tokenizer(std::move(tok)) {}

  std::size_t max_length;  // token cap per (query, document) pair
  // Every run, and the input-name check and tensor made under it, holds session_mutex.
  Session session;
  mutable std::mutex session_mutex;
  tokenize::Tokenizer tokenizer;
};

// OnnxReranker::rerank with runs of at most `budget` padded positions each (ml/run_split.h);
// rerank itself passes kTokenBudget, and SIZE_MAX gives one run for the whole call.
std::expected<std::vector<types::Hit>, Error> rerank_in_runs(
    const OnnxReranker& reranker, std::string_view query,
    std::span<const std::pair<std::string_view, std::string_view>> docs, std::size_t budget,
    const RunStop* stop = nullptr);

}  // namespace tavo_embedder_lib::ml::reranker
