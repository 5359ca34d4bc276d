// Loading an embedding model and computing one vector per text with it.
#include "embedder_lib/ml/embedder.h"

#include <chrono>
#include <iterator>

#include "embedder_lib/logging/log.h"
#include "embedder_lib/ml/embedder_impl.h"
#include "embedder_lib/ml/load_report.h"
#include "embedder_lib/ml/model_facts.h"
#include "embedder_lib/ml/model_run.h"
#include "embedder_lib/ml/run_split.h"
#include "embedder_lib/ml/run_stop.h"
#include "embedder_lib/ml/session_loader.h"
#include "embedder_lib/ml/vector_rows.h"

namespace tavo_embedder_lib::ml::embedder {
namespace {

constexpr const char* kTarget = "tavo_embedder_lib::ml::embedder";

}  // namespace

// The move operations and destructor are defined here, where Impl is a complete type, as
// destroying a unique_ptr<Impl> requires.
OnnxEmbedder::OnnxEmbedder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OnnxEmbedder::OnnxEmbedder(OnnxEmbedder&&) noexcept = default;
OnnxEmbedder& OnnxEmbedder::operator=(OnnxEmbedder&&) noexcept = default;
OnnxEmbedder::~OnnxEmbedder() = default;

std::expected<OnnxEmbedder, Error> OnnxEmbedder::create(const std::string& model_path,
                                                        const std::string& tokenizer_path,
                                                        std::size_t max_length) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  TAVO_INFO(kTarget, "[embedder] loading tokenizer from {}", tokenizer_path);
  // Each load step is timed and logged; a failure returns at once, and only the tokenizer error
  // gets extra context naming the path.
  auto tokenizer = tokenize::load_tokenizer(tokenizer_path);
  if (!tokenizer) {
    return std::unexpected(
        std::move(tokenizer.error()).context("Failed to load tokenizer from " + tokenizer_path));
  }
  TAVO_INFO(kTarget, "[embedder] tokenizer loaded in {:.1f}s", seconds_since(t0));

  const auto ts = Clock::now();
  TAVO_INFO(kTarget, "[embedder] creating ONNX session for {}", model_path);
  // The size is logged only when file_size_mb yields one; loading goes on either way.
  if (const auto mb = file_size_mb(model_path)) {
    TAVO_INFO(kTarget, "[embedder] model file size: {:.1f} MB", *mb);
  }
  auto session = open_session(model_path, StepLines::Written);
  if (!session) return std::unexpected(std::move(session.error()));
  TAVO_INFO(kTarget, "[embedder] ONNX session created in {:.1f}s total", seconds_since(ts));

  auto inputs = session->input_names();
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto outputs = session->output_names();
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  // Whether the inputs declare token type ids, the chosen output with its pooling, and hidden_dim
  // are decided once here and stored in Impl for every later embed call.
  const bool has_token_type_ids = declares_token_type_ids(*inputs);
  OutputChoice output = choose_embedding_output(*outputs);
  const std::size_t hidden_dim = hidden_dim_for_path(model_path);
  TAVO_INFO(kTarget,
            "[embedder] model ready \u2014 inputs={} outputs=[{}] pooling={} hidden_dim={} "
            "total={:.1f}s",
            quoted_names(*inputs), output.name, output.pooling, hidden_dim, seconds_since(t0));

  return OnnxEmbedder(std::make_unique<Impl>(std::move(*tokenizer), std::move(*session),
                                             std::move(output.name), hidden_dim,
                                             has_token_type_ids, output.pooling, max_length));
}

std::expected<std::vector<std::vector<float>>, Error> OnnxEmbedder::embed(
    std::span<const std::string_view> texts, const RunStop* stop) const {
  // Uses the fixed kTokenBudget; embed_in_runs accepts other budgets directly.
  return embed_in_runs(*this, texts, kTokenBudget, stop);
}

std::expected<std::vector<std::vector<float>>, Error> embed_in_runs(
    const OnnxEmbedder& embedder, std::span<const std::string_view> texts, std::size_t budget,
    const RunStop* stop) {
  // A stop already requested ends the call before any tokenizing; stop is also passed to each run.
  if (stop != nullptr && stop->requested()) return std::unexpected(stopped_error());
  const OnnxEmbedder::Impl& m = embedder.impl();
  // Tokenizing and building the leading tensors happen before the session lock is taken, so
  // concurrent callers wait on each other only for the model runs.
  auto runs = tokenize::encode_batch_runs(m.tokenizer, texts, m.max_length, budget);
  if (!runs) return std::unexpected(std::move(runs.error()));
  auto leading = make_leading_tensors(std::span<const tokenize::InputArrays>(*runs));
  if (!leading) return std::unexpected(std::move(leading.error()));

  std::vector<std::vector<float>> vectors;
  vectors.reserve(texts.size());
  // One lock covers every run of this call, so runs of two calls never interleave on the shared
  // session.
  std::lock_guard lock(m.session_mutex);
  const RunMemory memory = memory_after(*runs);
  for (std::size_t i = 0; i < runs->size(); ++i) {
    const bool last = i + 1 == runs->size();
    // Runs before the last use RunMemory::Keep; only the final run gets the memory_after choice
    // computed over all runs.
    auto run = run_model(m.session, (*leading)[i], (*runs)[i].token_type_ids, m.has_token_type_ids,
                         last ? memory : RunMemory::Keep, stop);
    // A failing run returns its error and drops the vectors gathered from earlier runs.
    if (!run) return std::unexpected(std::move(run.error()));
    auto output = run->read_f32(m.output_name);
    if (!output) {
      return std::unexpected(
          std::move(output.error()).context("Failed to extract " + m.output_name + " tensor"));
    }
    // The copy is taken before this run's outputs go, and all of them before the lock goes.
    auto rows = take_vectors(*output, m.pooling, m.output_name);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Rows are appended in run order; the reservation holds one vector per text.
    std::move(rows->begin(), rows->end(), std::back_inserter(vectors));
  }
  return vectors;
}

}  // namespace tavo_embedder_lib::ml::embedder
