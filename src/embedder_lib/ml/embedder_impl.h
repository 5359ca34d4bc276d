#pragma once
// Internal to the engine (and its tests): the fields of a loaded embedding model.
#include <cstddef>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedder_lib/ml/embedder.h"
#include "embedder_lib/ml/ort.h"
#include "embedder_lib/ml/tokenize.h"

namespace tavo_embedder_lib::ml::embedder {

// Members are destroyed bottom-up: the tokenizer first, then the session, then the output name.
struct OnnxEmbedder::Impl {
  Impl(tokenize::Tokenizer tok, Session s, std::string output, std::size_t hidden, bool types,
       bool pool, std::size_t cap)
      : max_length(cap), pooling(pool), has_token_type_ids(types), hidden_dim(hidden),
        output_name(std::move(output)), session(std::move(s)), tokenizer(std::move(tok)) {}

  std::size_t max_length;   // token cap per text
  bool pooling;             // first token of a [rows, tokens, hidden] output
  bool has_token_type_ids;  // only then is "token_type_ids" fed
  std::size_t hidden_dim;   // 384 or 768 from the path; logged only
  std::string output_name;
  // Every run, and the tensor made under it, holds session_mutex.
  Session session;
  mutable std::mutex session_mutex;
  tokenize::Tokenizer tokenizer;
};

// OnnxEmbedder::embed with runs of at most `budget` padded positions each (ml/run_split.h);
// embed itself passes kTokenBudget, and SIZE_MAX gives one run for the whole call.
std::expected<std::vector<std::vector<float>>, Error> embed_in_runs(
    const OnnxEmbedder& embedder, std::span<const std::string_view> texts, std::size_t budget,
    const RunStop* stop = nullptr);

}  // namespace tavo_embedder_lib::ml::embedder
