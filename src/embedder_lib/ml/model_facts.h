#pragma once
// What the embedding engine decides from a loaded model's declared names and its path.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tavo_embedder_lib::ml {

// The output that the embedding computation reads, and how vectors are taken from it.
struct OutputChoice {
  std::string name;  // empty when the model has no output
  bool pooling = true;  // true: first token of [rows, tokens, hidden]; false: rows of [rows, hidden]
};

// "embeddings" wherever it stands (pooling off), else "last_hidden_state", else the first
// output (pooling on for both).
OutputChoice choose_embedding_output(std::span<const std::string> output_names);

// Whether an input is named exactly "token_type_ids".
bool declares_token_type_ids(std::span<const std::string> input_names);

// 384 when the path text contains "small" anywhere, else 768. Only logged.
std::size_t hidden_dim_for_path(std::string_view model_path);

// ["input_ids", "attention_mask"]: each name quoted, `"` and `\` preceded by a backslash,
// control characters escaped.
std::string quoted_names(std::span<const std::string> names);

}  // namespace tavo_embedder_lib::ml
