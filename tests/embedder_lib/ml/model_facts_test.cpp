/*
 * Checks the rules that read a model's facts from names and paths: which output holds the
 * embedding and whether it needs pooling, whether token type ids are declared, the hidden size
 * taken from the path, and how name lists are quoted for messages.
 */
#include "embedder_lib/ml/model_facts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavo_embedder_lib::ml {
namespace {

struct OutputCase {
  std::vector<std::string> outputs;
  std::string name;
  bool pooling;
};

TEST(ChooseEmbeddingOutput, FirstRuleThatApplies) {
  // "embeddings" wins wherever it appears and needs no pooling; otherwise "last_hidden_state" is
  // used, otherwise the first output, both with pooling. An empty list gives an empty name with
  // pooling, and names must match exactly.
  const OutputCase cases[] = {
      {{"embeddings"}, "embeddings", false},
      {{"last_hidden_state", "embeddings"}, "embeddings", false},
      {{"embeddings", "last_hidden_state"}, "embeddings", false},
      {{"last_hidden_state"}, "last_hidden_state", true},
      {{"pooler_output", "last_hidden_state"}, "last_hidden_state", true},
      {{"logits"}, "logits", true},
      {{"sentence_vector", "token_sums"}, "sentence_vector", true},
      {{"Embeddings", "embeddings_"}, "Embeddings", true},  // exact names only
      {{}, "", true},
  };
  for (const auto& c : cases) {
    const OutputChoice got = choose_embedding_output(c.outputs);
    EXPECT_EQ(got.name, c.name) << testing::PrintToString(c.outputs);
    EXPECT_EQ(got.pooling, c.pooling) << testing::PrintToString(c.outputs);
  }
}

TEST(DeclaresTokenTypeIds, ExactNameOnly) {
  using Names = std::vector<std::string>;
  EXPECT_TRUE(declares_token_type_ids(Names{"input_ids", "attention_mask", "token_type_ids"}));
  EXPECT_FALSE(declares_token_type_ids(Names{"input_ids", "attention_mask"}));
  EXPECT_FALSE(declares_token_type_ids(Names{"Token_type_ids", "token_type_ids_", "token_type"}));
  EXPECT_FALSE(declares_token_type_ids(Names{}));
}

// "small" anywhere in the path gives 384, even in a directory name above a base model; otherwise
// the size is 768. The match is case-sensitive, so "bge-Small" gives 768.
TEST(HiddenDimForPath, SubstringAnywhereInThePath) {
  EXPECT_EQ(hidden_dim_for_path("/m/bge-small/model.onnx"), 384u);
  EXPECT_EQ(hidden_dim_for_path("/srv/small-disk/models/bge-base/model.onnx"), 384u);
  EXPECT_EQ(hidden_dim_for_path("/m/bge-base/model.int8.onnx"), 768u);
  EXPECT_EQ(hidden_dim_for_path("/m/bge-Small/model.onnx"), 768u);
}

TEST(QuotedNames, QuotesAndEscapes) {
  EXPECT_EQ(quoted_names(std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}),
            R"(["input_ids", "attention_mask", "token_type_ids"])");
  EXPECT_EQ(quoted_names(std::vector<std::string>{}), "[]");
  EXPECT_EQ(quoted_names(std::vector<std::string>{"a\"b\\c", "tab\tnl\n", std::string("\x01", 1)}),
            R"(["a\"b\\c", "tab\tnl\n", "\u{1}"])");
}

}  // namespace
}  // namespace tavo_embedder_lib::ml
