/*
 * Builds the JSON results of the health, info, embed and rerank methods. The model decides how
 * embedding vectors are written: either as quantized int8 objects with a scale, or as float
 * arrays. Every float goes through float_value, so non-finite numbers come out as null. Arrays are
 * reserved to their final size before they are filled.
 */
#include "embedderd/dispatch_results.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "embedderd/quantize.h"

namespace tavo_embedderd::dispatch {
namespace {

using tavo_embedder_lib::config::EmbedderModel;
using tavo_json::Value;

Value array_of_size(std::size_t n) {
  Value array = Value::array();
  // Reserving on the underlying vector avoids reallocation in the fill loops that follow.
  array.get_ref<Value::array_t&>().reserve(n);
  return array;
}

Value int8_vector(std::span<const float> vector) {
  const Int8Vector q = quantize_int8(vector);
  Value values = array_of_size(q.values.size());
  auto& items = values.get_ref<Value::array_t&>();
  // Each value is widened to a 64-bit integer so that it is stored as a JSON integer.
  for (const std::int8_t v : q.values) items.emplace_back(static_cast<std::int64_t>(v));
  return Value{
      {"precision", "int8"}, {"scale", float_value(q.scale)}, {"values", std::move(values)}};
}

Value float_vector(std::span<const float> vector) {
  Value values = array_of_size(vector.size());
  auto& items = values.get_ref<Value::array_t&>();
  for (const float x : vector) items.push_back(float_value(x));
  return Value{{"precision", "fp16"}, {"values", std::move(values)}};
}

}  // namespace

Value float_value(float x) {
  // NaN and infinities have no JSON number form.
  if (!std::isfinite(x)) return Value(nullptr);
  return Value(static_cast<double>(x));
}

// The status depends only on the model count; a missing reranker alone still reports "ok".
Value health_result(std::size_t model_count, bool reranker_available) {
  return Value{{"model_count", static_cast<std::uint64_t>(model_count)},
               {"models_loaded", model_count > 0},
               {"reranker_available", reranker_available},
               {"status", model_count > 0 ? "ok" : "degraded"}};
}

Value info_result(std::span<const EmbedderModel> loaded, bool reranker_available) {
  std::vector<std::string> names;
  names.reserve(loaded.size());
  for (const EmbedderModel m : loaded) {
    names.push_back("Q" + std::to_string(tavo_embedder_lib::config::quality(m)));
  }
  // Sorting makes the string independent of the order of `loaded`; qualities 3 and 1 give "Q1,
  // Q3".
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return Value{{"model_count", static_cast<std::uint64_t>(loaded.size())},
               {"models_loaded", std::move(joined)},
               {"reranker_available", reranker_available},
               {"service", "tavo_embedderd"},
               {"version", "0.5.0"}};
}

Value embed_result(EmbedderModel model, std::uint8_t quality,
                   std::span<const std::vector<float>> vectors) {
  // One precision is chosen per call, so every vector in it has the same form.
  const bool int8 = tavo_embedder_lib::config::is_int8_output(model);
  Value embeddings = array_of_size(vectors.size());
  auto& items = embeddings.get_ref<Value::array_t&>();
  for (const auto& vector : vectors) {
    items.push_back(int8 ? int8_vector(vector) : float_vector(vector));
  }
  return Value{
      {"dimensions", static_cast<std::uint64_t>(tavo_embedder_lib::config::dimensions(model))},
      {"embeddings", std::move(embeddings)},
      {"model", std::string(tavo_embedder_lib::config::model_label(model))},
      {"precision", int8 ? "int8" : "fp16"},
      {"quality", static_cast<std::uint64_t>(quality)}};
}

Value rerank_result(std::span<const tavo_embedder_lib::types::Hit> hits, std::uint32_t top_k) {
  // Hits beyond top_k are dropped: 5 hits with top_k 3 keep the first three, and top_k 0 gives an
  // empty array.
  const std::size_t kept = std::min<std::size_t>(hits.size(), top_k);
  Value result = array_of_size(kept);
  auto& items = result.get_ref<Value::array_t&>();
  for (const auto& hit : hits.first(kept)) {
    Value entry{{"id", hit.id}, {"score", float_value(hit.score)}};
    // Without metadata the key is left out rather than set to null.
    if (hit.metadata) entry["metadata"] = *hit.metadata;
    items.push_back(std::move(entry));
  }
  return result;
}

}  // namespace tavo_embedderd::dispatch
