#pragma once
// Internal to the engine (and its tests): the fields of the loaded reranker.
#include <cstddef>
#include <mutex>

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

}  // namespace tavo_embedder_lib::ml::reranker
