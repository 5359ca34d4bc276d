#pragma once
// The fixed catalogue of the four embedding models and the models directory layout.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavo_embedder_lib::config {

// Discriminant = position, 0 to 3. Compared and hashed by the discriminant alone.
enum class EmbedderModel : std::uint8_t {
  SmallInt8 = 0,
  SmallFp32 = 1,
  BaseInt8 = 2,
  BaseFp32 = 3
};

// Every variant in discriminant order (the order in which the loaders start).
constexpr std::array<EmbedderModel, 4> all_models() {
  return {EmbedderModel::SmallInt8, EmbedderModel::SmallFp32, EmbedderModel::BaseInt8,
          EmbedderModel::BaseFp32};
}

// Quality number, discriminant + 1 (1 to 4).
std::uint8_t quality(EmbedderModel model);
// "Fast", "Balanced", "Quality", "Best".
std::string_view model_label(EmbedderModel model);
// Sub-directory of the models directory: "bge-small" or "bge-base".
std::string_view model_dir(EmbedderModel model);
// "model.int8.onnx" for the 8-bit variants, "model.onnx" for the float ones.
std::string_view model_file(EmbedderModel model);
// Vector length the model is known to produce: 384 or 768.
std::size_t dimensions(EmbedderModel model);
// Token cap per text.
std::size_t max_length(EmbedderModel model);
// Whether vectors are returned quantised to 8-bit integers with a scale.
bool is_int8_output(EmbedderModel model);

// The variant's name as written in code ("SmallFp32").
std::string_view debug_name(EmbedderModel model);
// "bge-small (Q1 - Fast): 384d".
std::string model_description(EmbedderModel model);

// Plain concatenations: nothing is normalised, so "/m/" gives "/m//bge-small/...".
std::string model_path(std::string_view models_dir, EmbedderModel model);
std::string tokenizer_path(std::string_view models_dir, EmbedderModel model);
std::string reranker_model_path(std::string_view models_dir);
std::string reranker_tokenizer_path(std::string_view models_dir);

}  // namespace tavo_embedder_lib::config

template <>
struct std::hash<tavo_embedder_lib::config::EmbedderModel> {
  std::size_t operator()(tavo_embedder_lib::config::EmbedderModel m) const noexcept {
    return static_cast<std::size_t>(m);
  }
};
