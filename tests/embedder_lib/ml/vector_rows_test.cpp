/*
 * Tests take_vectors, which turns a float output array into one vector per row. With pooling, a
 * rank-3 output of rows, tokens and hidden values gives each row's first token. Without pooling, a
 * rank-2 output of rows and hidden values gives each row as it is. Counting fills each array with
 * its own element indexes, so the expected rows can be read straight off the shape. Every other
 * layout must fail with a message that names the output and shows its shape.
 */
#include "embedder_lib/ml/vector_rows.h"

#include <numeric>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavo_embedder_lib::ml {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Rows = std::vector<std::vector<float>>;

// Elements 0, 1, 2, ... in row-major order of `shape`.
struct Counting {
  explicit Counting(std::vector<std::int64_t> s) : shape(std::move(s)) {
    std::size_t n = 1;
    // A zero or negative dimension makes the count zero, so {2, 0} gives no values, while the
    // empty shape {} gives one value, since the product over no dimensions stays 1.
    for (auto d : shape) n *= d > 0 ? static_cast<std::size_t>(d) : 0;
    values.resize(n);
    std::iota(values.begin(), values.end(), 0.0f);
  }
  FloatArray array() const { return {values, shape}; }
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

TEST(TakeVectors, PoolingTakesTheFirstTokenOfEachRow) {
  // Row 0 starts at index 0 and row 1 at 3 * 2 = 6, so the first token of each row is {0, 1} and
  // {6, 7}.
  const Counting out({2, 3, 2});  // [[0 1][2 3][4 5]] [[6 7][8 9][10 11]]
  auto rows = take_vectors(out.array(), true, "last_hidden_state");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (Rows{{0, 1}, {6, 7}}));
}

TEST(TakeVectors, WithoutPoolingEachRowIsAVector) {
  const Counting out({3, 2});
  auto rows = take_vectors(out.array(), false, "embeddings");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (Rows{{0, 1}, {2, 3}, {4, 5}}));
}

// A hidden width of zero is still a valid layout: each row gives an empty vector, even with four
// tokens per row.
TEST(TakeVectors, ZeroHiddenGivesEmptyVectorsOnePerRow) {
  for (const bool pooling : {true, false}) {
    const Counting out(pooling ? std::vector<std::int64_t>{2, 4, 0} : std::vector<std::int64_t>{2, 0});
    auto rows = take_vectors(out.array(), pooling, "x");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, (Rows{{}, {}}));
  }
}

TEST(TakeVectors, OtherLayoutsAreErrorsNamingTheShape) {
  struct Case {
    std::vector<std::int64_t> shape;
    bool pooling;
    const char* shown;
  };
  // In order: rank 2 with pooling, rank 4, zero tokens with pooling, rank 3 without pooling, rank
  // 1 and rank 0; each is shown in brackets with comma-separated dimensions.
  const Case cases[] = {
      {{2, 5}, true, "[2, 5]"},       {{2, 3, 4, 1}, true, "[2, 3, 4, 1]"},
      {{2, 0, 4}, true, "[2, 0, 4]"}, {{2, 3, 4}, false, "[2, 3, 4]"},
      {{6}, false, "[6]"},            {{}, false, "[]"},
  };
  for (const auto& c : cases) {
    const Counting out(c.shape);
    auto rows = take_vectors(out.array(), c.pooling, "last_hidden_state");
    ASSERT_FALSE(rows) << c.shown;
    EXPECT_THAT(rows.error().message(), HasSubstr("Output last_hidden_state has shape"));
    EXPECT_THAT(rows.error().message(), HasSubstr(c.shown));
  }
}

}  // namespace
}  // namespace tavo_embedder_lib::ml
