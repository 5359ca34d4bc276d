#pragma once
// Reading the parameters of `embed` and `rerank`. Texts come back as views into the params
// value, valid while it lives.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "embedder_lib/config.h"
#include "embedder_lib/rpc.h"
#include "json/value.h"

namespace tavo_embedderd::dispatch {

// Models a request can run, as keys: the four embedders by discriminant, then the reranker.
inline constexpr std::size_t kModelKeys = 5;
inline constexpr std::size_t kRerankerKey = 4;

// One candidate document of a `rerank` call.
struct RerankDoc {
  std::string_view id;
  std::string_view text;
};

// Texts per `embed` call and documents per `rerank` call at most. Each model run is bounded by
// the engine's token budget; what grows with the count is the rest of the call: at the cap, with
// every text at 512 tokens, the token arrays hold 25 MB and the 768-wide vectors 6 MB.
inline constexpr std::size_t kMaxEmbedTexts = 2048;
inline constexpr std::size_t kMaxRerankDocs = 2048;

struct EmbedParams {
  std::vector<std::string_view> texts;
  std::uint8_t quality = 1;
};

struct RerankParams {
  std::string_view query;
  std::vector<RerankDoc> docs;
  std::uint32_t top_k = 10;
};

// Params as array [texts, quality], object {"texts", "quality"} or null; -32602 otherwise, when
// texts is a list of more than kMaxEmbedTexts (before any element is read) or when it is not a
// list of strings.
std::expected<EmbedParams, tavo_embedder_lib::rpc::JsonRpcError> read_embed_params(
    const tavo_json::Value& params);

// Params as array [query, docs, top_k], object {"query", "docs" or else "documents", "top_k"}
// or null; -32602 otherwise, when query has the wrong shape, when docs is a list of more than
// kMaxRerankDocs (before any element is read) or when docs has the wrong shape.
std::expected<RerankParams, tavo_embedder_lib::rpc::JsonRpcError> read_rerank_params(
    const tavo_json::Value& params);

// A non-negative integer modulo 256; every other value reads as 1.
std::uint8_t read_quality(const tavo_json::Value& quality);
// A non-negative integer's low 32 bits; every other value reads as 10.
std::uint32_t read_top_k(const tavo_json::Value& top_k);
// 1, 2 and 3 choose the first three models; every other number the best one.
tavo_embedder_lib::config::EmbedderModel model_for_quality(std::uint8_t quality);

// The reader's reason why a value is not a list of strings, or the list.
std::expected<std::vector<std::string_view>, std::string> read_texts(const tavo_json::Value& value);
// An object {"id", "text"} or an array of exactly two strings.
std::expected<RerankDoc, std::string> read_rerank_doc(const tavo_json::Value& value);

}  // namespace tavo_embedderd::dispatch
