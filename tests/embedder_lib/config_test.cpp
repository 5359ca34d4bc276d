/*
 * Checks the catalogue of EmbedderModel variants: each property function against one table row per
 * variant, the model and tokenizer paths built by plain string concatenation, and use of the enum
 * as a hash-map key.
 */
#include "embedder_lib/config.h"

#include <unordered_map>

#include <gtest/gtest.h>

namespace tavo_embedder_lib::config {
namespace {

struct Row {
  EmbedderModel model;
  unsigned quality;
  const char* label;
  const char* dir;
  const char* file;
  std::size_t dimensions;
  std::size_t max_length;
  bool int8;
  const char* debug;
  const char* description;
};

// Rows are in discriminant order, so a variant's row index equals its enum value.
constexpr Row kRows[] = {
    {EmbedderModel::SmallInt8, 1, "Fast", "bge-small", "model.int8.onnx", 384, 128, true,
     "SmallInt8", "bge-small (Q1 - Fast): 384d"},
    {EmbedderModel::SmallFp32, 2, "Balanced", "bge-small", "model.onnx", 384, 256, false,
     "SmallFp32", "bge-small (Q2 - Balanced): 384d"},
    {EmbedderModel::BaseInt8, 3, "Quality", "bge-base", "model.int8.onnx", 768, 256, true,
     "BaseInt8", "bge-base (Q3 - Quality): 768d"},
    {EmbedderModel::BaseFp32, 4, "Best", "bge-base", "model.onnx", 768, 512, false, "BaseFp32",
     "bge-base (Q4 - Best): 768d"},
};

// all_models lists the variants in discriminant order and matches kRows in length.
TEST(ModelCatalogue, EveryColumnOfEveryVariant) {
  ASSERT_EQ(all_models().size(), std::size(kRows));
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& r = kRows[i];
    SCOPED_TRACE(r.debug);
    EXPECT_EQ(all_models()[i], r.model);  // discriminant order
    EXPECT_EQ(static_cast<std::size_t>(r.model), i);
    EXPECT_EQ(quality(r.model), r.quality);
    EXPECT_EQ(model_label(r.model), r.label);
    EXPECT_EQ(model_dir(r.model), r.dir);
    EXPECT_EQ(model_file(r.model), r.file);
    EXPECT_EQ(dimensions(r.model), r.dimensions);
    EXPECT_EQ(max_length(r.model), r.max_length);
    EXPECT_EQ(is_int8_output(r.model), r.int8);
    EXPECT_EQ(debug_name(r.model), r.debug);
    EXPECT_EQ(model_description(r.model), r.description);
    // model_path is the base, dir and file joined by single slashes when the base has no trailing
    // slash.
    EXPECT_EQ(model_path("/m", r.model), std::string("/m/") + r.dir + "/" + r.file);
    EXPECT_EQ(tokenizer_path("/m", r.model), std::string("/m/") + r.dir + "/tokenizer.json");
  }
  // The enum's storage is a single byte.
  static_assert(sizeof(EmbedderModel) == 1);
}

// A trailing slash on the base is not collapsed, so "/m/" yields a double slash. Both small
// variants share one tokenizer path because it depends only on the directory.
TEST(ModelCatalogue, PathsAreConcatenationsNotJoins) {
  EXPECT_EQ(model_path("/m/", EmbedderModel::SmallInt8), "/m//bge-small/model.int8.onnx");
  EXPECT_EQ(tokenizer_path("rel", EmbedderModel::BaseFp32), "rel/bge-base/tokenizer.json");
  EXPECT_EQ(reranker_model_path("/m"), "/m/bge-reranker-base/model.onnx");
  EXPECT_EQ(reranker_tokenizer_path("/m/"), "/m//bge-reranker-base/tokenizer.json");
  EXPECT_EQ(tokenizer_path("/m", EmbedderModel::SmallInt8),
            tokenizer_path("/m", EmbedderModel::SmallFp32));
}

// EmbedderModel works as an unordered_map key, and the four variants give four distinct keys.
TEST(ModelCatalogue, KeysAMapByVariant) {
  std::unordered_map<EmbedderModel, int> loaded;
  for (EmbedderModel m : all_models()) loaded[m] = quality(m);
  EXPECT_EQ(loaded.size(), 4u);
  EXPECT_EQ(loaded.at(EmbedderModel::BaseInt8), 3);
}

}  // namespace
}  // namespace tavo_embedder_lib::config
