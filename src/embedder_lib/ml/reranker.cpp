// Loading the cross-encoder and scoring documents against a query with it.
#include "embedder_lib/ml/reranker.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "embedder_lib/logging/log.h"
#include "embedder_lib/ml/hit_order.h"
#include "embedder_lib/ml/load_report.h"
#include "embedder_lib/ml/model_facts.h"
#include "embedder_lib/ml/model_run.h"
#include "embedder_lib/ml/reranker_impl.h"
#include "embedder_lib/ml/run_split.h"
#include "embedder_lib/ml/run_stop.h"
#include "embedder_lib/ml/session_loader.h"

namespace tavo_embedder_lib::ml::reranker {
namespace {

constexpr const char* kTarget = "tavo_embedder_lib::ml::reranker";
// This becomes Impl::max_length, the token cap for each (query, document) pair.
constexpr std::size_t kMaxLength = 512;

// The scores: the "logits" output when it reads as floats, else the first output, flattened.
std::expected<std::vector<float>, Error> read_scores(const Outputs& outputs) {
  // A "logits" output that is not float falls back to output 0. Every value of the chosen tensor
  // is returned, so a model giving several values per pair yields more scores than documents.
  std::optional<FloatArray> chosen;
  if (const auto logits = outputs.find("logits")) {
    if (auto read = outputs.read_f32(*logits)) chosen = std::move(*read);
  }
  if (!chosen && outputs.size() > 0) {
    if (auto read = outputs.read_f32(std::size_t{0})) chosen = std::move(*read);
  }
  if (!chosen) return std::unexpected(Error("Could not extract output tensor from reranker"));
  return std::vector<float>(chosen->data.begin(), chosen->data.end());
}

}  // namespace

OnnxReranker::OnnxReranker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These members are defined here, where Impl is complete, because unique_ptr<Impl> needs the full
// type to move and destroy it.
OnnxReranker::OnnxReranker(OnnxReranker&&) noexcept = default;
OnnxReranker& OnnxReranker::operator=(OnnxReranker&&) noexcept = default;
OnnxReranker::~OnnxReranker() = default;

std::expected<OnnxReranker, Error> OnnxReranker::create(const std::string& model_path,
                                                        const std::string& tokenizer_path) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  TAVO_INFO(kTarget, "[reranker] loading tokenizer from {}", tokenizer_path);
  // The tokenizer is loaded before the model, so a bad tokenizer path fails without opening a
  // session.
  auto tokenizer = tokenize::load_tokenizer(tokenizer_path);
  if (!tokenizer) {
    return std::unexpected(
        std::move(tokenizer.error()).context("Failed to load tokenizer from " + tokenizer_path));
  }
  TAVO_INFO(kTarget, "[reranker] tokenizer loaded in {:.1f}s", seconds_since(t0));
  if (const auto mb = file_size_mb(model_path)) {
    TAVO_INFO(kTarget, "[reranker] model file size: {:.1f} MB", *mb);
  }

  const auto ts = Clock::now();
  TAVO_INFO(kTarget, "[reranker] calling commit_from_file({})...", model_path);
  // Silent suppresses open_session's per-step lines; this function logs its own timings around the
  // call.
  auto session = open_session(model_path, StepLines::Silent);
  if (!session) return std::unexpected(std::move(session.error()));
  TAVO_INFO(kTarget, "[reranker] ONNX session created in {:.1f}s (total {:.1f}s)",
            seconds_since(ts), seconds_since(t0));
  return OnnxReranker(std::make_unique<Impl>(std::move(*tokenizer), std::move(*session), kMaxLength));
}

std::expected<std::vector<types::Hit>, Error> OnnxReranker::rerank(
    std::string_view query, std::span<const std::pair<std::string_view, std::string_view>> docs,
    const RunStop* stop) const {
  // kTokenBudget bounds the padded positions of each run; tests call rerank_in_runs with other
  // budgets.
  return rerank_in_runs(*this, query, docs, kTokenBudget, stop);
}

std::expected<std::vector<types::Hit>, Error> rerank_in_runs(
    const OnnxReranker& reranker, std::string_view query,
    std::span<const std::pair<std::string_view, std::string_view>> docs, std::size_t budget,
    const RunStop* stop) {
  // The stop is checked before tokenizing; run_model handles the checks before and during each
  // run.
  if (stop != nullptr && stop->requested()) return std::unexpected(stopped_error());
  // Empty input returns before the tokenizer or session is touched, and no lock is taken.
  if (docs.empty()) return std::vector<types::Hit>{};
  const OnnxReranker::Impl& m = reranker.impl();
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(docs.size());
  // Each pair is the query with the document text, pair.second; pair.first is only the id copied
  // into the hit.
  for (const auto& doc : docs) pairs.emplace_back(query, doc.second);
  // Tokenizing and splitting into runs happen outside session_mutex, so other calls keep using the
  // session meanwhile.
  auto runs = tokenize::encode_pair_runs(m.tokenizer, pairs, m.max_length, budget);
  if (!runs) return std::unexpected(std::move(runs.error()));
  auto leading = make_leading_tensors(std::span<const tokenize::InputArrays>(*runs));
  if (!leading) return std::unexpected(std::move(leading.error()));

  // Every run's scores, flattened, one run after the other in input order.
  std::vector<float> scores;
  {
    std::lock_guard lock(m.session_mutex);
    auto input_names = m.session.input_names();
    if (!input_names) return std::unexpected(std::move(input_names.error()));
    // Checked once per call, under the lock, to decide whether token_type_ids is fed to every run.
    const bool feed_types = declares_token_type_ids(*input_names);
    const RunMemory memory = memory_after(*runs);
    for (std::size_t i = 0; i < runs->size(); ++i) {
      const bool last = i + 1 == runs->size();
      // Only the final run receives memory_after's choice; every earlier run passes
      // RunMemory::Keep.
      auto run = run_model(m.session, (*leading)[i], (*runs)[i].token_type_ids, feed_types,
                           last ? memory : RunMemory::Keep, stop);
      if (!run) return std::unexpected(std::move(run.error()));
      auto read = read_scores(*run);
      if (!read) return std::unexpected(std::move(read.error()));
      // Appended in run order, so score i lines up with document i across runs.
      scores.insert(scores.end(), read->begin(), read->end());
    }
  }

  // The smaller count sets the hit count: extra scores are dropped, and documents without a score
  // get no hit.
  const std::size_t n = std::min(docs.size(), scores.size());
  std::vector<types::Hit> hits;
  hits.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    hits.push_back(types::Hit{std::string(docs[i].first), scores[i], std::nullopt});
  }
  sort_hits(hits);
  return hits;
}

}  // namespace tavo_embedder_lib::ml::reranker
