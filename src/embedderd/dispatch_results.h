#pragma once
// The results of the four methods, as ordered JSON maps.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "embedder_lib/config.h"
#include "embedder_lib/types.h"
#include "json/value.h"

namespace tavo_embedderd::dispatch {

// A 32-bit float widened exactly; null when NaN or infinite.
tavo_json::Value float_value(float x);

tavo_json::Value health_result(std::size_t model_count, bool reranker_available);
// `loaded` in any order.
tavo_json::Value info_result(std::span<const tavo_embedder_lib::config::EmbedderModel> loaded,
                             bool reranker_available);
// `quality` is the number as the request gave it, not the model's own.
tavo_json::Value embed_result(tavo_embedder_lib::config::EmbedderModel model, std::uint8_t quality,
                              std::span<const std::vector<float>> vectors);
// The first `top_k` hits, best first as given.
tavo_json::Value rerank_result(std::span<const tavo_embedder_lib::types::Hit> hits,
                               std::uint32_t top_k);

}  // namespace tavo_embedderd::dispatch
