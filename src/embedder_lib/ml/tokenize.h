#pragma once
// Loading a model's tokenizer and turning texts or text pairs into the model's input arrays.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedder_lib/error.h"

namespace tokenizers {
class Tokenizer;
}

namespace tavo_embedder_lib::ml::tokenize {

// Texts are borrowed for the duration of a call.
// One loaded tokenizer definition; read-only after loading and shared by many threads.
using Tokenizer = std::shared_ptr<const tokenizers::Tokenizer>;

// A row-major [rows, cols] array of 64-bit integers owning its zero-filled buffer.
struct Int64Array {
  std::vector<std::int64_t> data;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// The three model inputs, each of shape [batch, sequence length].
struct InputArrays {
  Int64Array input_ids;
  Int64Array attention_mask;
  Int64Array token_type_ids;
};

std::expected<Tokenizer, Error> load_tokenizer(const std::string& path);

std::expected<InputArrays, Error> encode_batch(const Tokenizer& tokenizer,
                                               std::span<const std::string_view> texts,
                                               std::size_t max_length);

std::expected<InputArrays, Error> encode_pairs(
    const Tokenizer& tokenizer,
    std::span<const std::pair<std::string_view, std::string_view>> pairs, std::size_t max_length);

// As encode_batch and encode_pairs, split into consecutive runs in input order that each cover
// at most `budget` padded positions (ml/run_split.h); each run's arrays are what encode_batch or
// encode_pairs gives for that run's texts alone. No texts give one run of no rows.
std::expected<std::vector<InputArrays>, Error> encode_batch_runs(
    const Tokenizer& tokenizer, std::span<const std::string_view> texts, std::size_t max_length,
    std::size_t budget);

std::expected<std::vector<InputArrays>, Error> encode_pair_runs(
    const Tokenizer& tokenizer,
    std::span<const std::pair<std::string_view, std::string_view>> pairs, std::size_t max_length,
    std::size_t budget);

}  // namespace tavo_embedder_lib::ml::tokenize
