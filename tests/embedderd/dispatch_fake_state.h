/*
 * Gives the dispatch tests an engine state made of scripted parts: a map from embedder model to
 * FakeEmbedder, and an optional FakeReranker. Each embed or rerank call first records its inputs
 * and the RunStop pointer it received, then returns whatever the replaceable run function
 * computes. A test can therefore script results and also inspect what reached the model. Recording
 * goes through mutable members, so a test can hold a const state and still read calls and stops
 * after the reply. A model missing from the map, or an empty reranker, is how a test makes that
 * part unavailable.
 */
#pragma once
// A stand-in engine state for driving the method bodies without models: embedders and a
// reranker whose outputs are scripted and whose inputs, the stop included, are recorded.
#include <algorithm>
#include <cmath>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedder_lib/config.h"
#include "embedder_lib/error.h"
#include "embedder_lib/types.h"

namespace tavo_embedder_lib::ml {
// Only pointers to RunStop are held, so a declaration without a definition is enough.
class RunStop;
}

namespace tavo_embedderd::testing {

using Vectors = std::vector<std::vector<float>>;
using DocPairs = std::vector<std::pair<std::string, std::string>>;

struct FakeEmbedder {
  // Default: one vector per text, {text length, -1, 0.1}.
  std::function<std::expected<Vectors, tavo_embedder_lib::Error>(std::span<const std::string_view>)>
      run = [](std::span<const std::string_view> texts)
      -> std::expected<Vectors, tavo_embedder_lib::Error> {
    Vectors out;
    // For example, "ab" gives {2, -1, 0.1}, so the output depends on the input and tests can
    // predict the encoded values.
    for (const auto t : texts) out.push_back({static_cast<float>(t.size()), -1.0f, 0.1f});
    return out;
  };
  // One entry per embed call, holding owned copies of that call's texts in order.
  mutable std::vector<std::vector<std::string>> calls;
  mutable std::vector<const tavo_embedder_lib::ml::RunStop*> stops;  // one per call

  std::expected<Vectors, tavo_embedder_lib::Error> embed(
      std::span<const std::string_view> texts,
      const tavo_embedder_lib::ml::RunStop* stop = nullptr) const {
    calls.emplace_back(texts.begin(), texts.end());
    stops.push_back(stop);
    return run(texts);
  }
};

struct FakeReranker {
  // Default: one hit per document scored by its text length, best first.
  std::function<std::expected<std::vector<tavo_embedder_lib::types::Hit>, tavo_embedder_lib::Error>(
      const DocPairs&)>
      run = [](const DocPairs& docs)
      -> std::expected<std::vector<tavo_embedder_lib::types::Hit>, tavo_embedder_lib::Error> {
    std::vector<tavo_embedder_lib::types::Hit> hits;
    for (const auto& [id, text] : docs) hits.push_back({id, static_cast<float>(text.size()), {}});
    // The stable sort keeps documents of equal length in input order, so the default results are
    // deterministic.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    return hits;
  };
  mutable std::vector<std::pair<std::string, DocPairs>> calls;
  mutable std::vector<const tavo_embedder_lib::ml::RunStop*> stops;  // one per call

  std::expected<std::vector<tavo_embedder_lib::types::Hit>, tavo_embedder_lib::Error> rerank(
      std::string_view query, std::span<const std::pair<std::string_view, std::string_view>> docs,
      const tavo_embedder_lib::ml::RunStop* stop = nullptr) const {
    // Copied into owned strings because the views in docs need not outlive the call, while calls
    // is read afterwards.
    DocPairs copy;
    for (const auto& [id, text] : docs) copy.emplace_back(id, text);
    calls.emplace_back(std::string(query), copy);
    stops.push_back(stop);
    return run(copy);
  }
};

struct FakeState {
  std::map<tavo_embedder_lib::config::EmbedderModel, FakeEmbedder> embedders;
  std::optional<FakeReranker> reranker;

  static FakeState full() {
    FakeState s;
    // operator[] default-constructs a FakeEmbedder, with the default run, for each model.
    for (const auto m : tavo_embedder_lib::config::all_models()) s.embedders[m];
    s.reranker.emplace();
    return s;
  }
};

}  // namespace tavo_embedderd::testing
