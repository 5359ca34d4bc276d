/*
 * Answers every per-model question from one table row, chosen by the enum's discriminant. The
 * models-directory paths are then built by plain string formatting on top of those answers.
 */
#include "embedder_lib/config.h"

#include <fmt/format.h>

namespace tavo_embedder_lib::config {
namespace {

struct Row {
  std::string_view name;
  std::string_view label;
  std::string_view dir;
  std::string_view file;
  std::size_t dimensions;
  std::size_t max_length;
  bool int8;
};

// Rows must stay in discriminant order, because row() indexes this array by the enum value: row 2
// is BaseInt8.
constexpr std::array<Row, 4> kRows = {{
    {"SmallInt8", "Fast", "bge-small", "model.int8.onnx", 384, 128, true},
    {"SmallFp32", "Balanced", "bge-small", "model.onnx", 384, 256, false},
    {"BaseInt8", "Quality", "bge-base", "model.int8.onnx", 768, 256, true},
    {"BaseFp32", "Best", "bge-base", "model.onnx", 768, 512, false},
}};

// Only the four declared discriminants are valid input; the index itself is not checked.
const Row& row(EmbedderModel model) {
  return kRows[static_cast<std::size_t>(model)];
}

// Starts with a slash, so the reranker formats add none: "/m" gives
// "/m/bge-reranker-base/model.onnx".
constexpr std::string_view kRerankerDir = "/bge-reranker-base";

}  // namespace

std::uint8_t quality(EmbedderModel model) {
  return static_cast<std::uint8_t>(model) + 1;
}
std::string_view model_label(EmbedderModel model) {
  return row(model).label;
}
std::string_view model_dir(EmbedderModel model) {
  return row(model).dir;
}
std::string_view model_file(EmbedderModel model) {
  return row(model).file;
}
std::size_t dimensions(EmbedderModel model) {
  return row(model).dimensions;
}
std::size_t max_length(EmbedderModel model) {
  return row(model).max_length;
}
bool is_int8_output(EmbedderModel model) {
  return row(model).int8;
}
std::string_view debug_name(EmbedderModel model) {
  return row(model).name;
}

std::string model_description(EmbedderModel model) {
  // BaseFp32 gives "bge-base (Q4 - Best): 768d".
  return fmt::format("{} (Q{} - {}): {}d", model_dir(model), quality(model), model_label(model),
                     dimensions(model));
}

std::string model_path(std::string_view models_dir, EmbedderModel model) {
  // "/m" with BaseInt8 gives "/m/bge-base/model.int8.onnx".
  return fmt::format("{}/{}/{}", models_dir, model_dir(model), model_file(model));
}

std::string tokenizer_path(std::string_view models_dir, EmbedderModel model) {
  // Both small variants share one tokenizer.json, and so do both base variants.
  return fmt::format("{}/{}/tokenizer.json", models_dir, model_dir(model));
}

std::string reranker_model_path(std::string_view models_dir) {
  return fmt::format("{}{}/model.onnx", models_dir, kRerankerDir);
}

std::string reranker_tokenizer_path(std::string_view models_dir) {
  return fmt::format("{}{}/tokenizer.json", models_dir, kRerankerDir);
}

}  // namespace tavo_embedder_lib::config
