/*
 * Checks split_runs, which groups encoding lengths, in input order, into runs whose padded size
 * stays within a budget of positions. A run's padded size is its number of texts times its longest
 * length, with each length capped at max_length, and the result is the number of texts in each
 * run.
 */
#include "embedder_lib/ml/run_split.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tavo_embedder_lib::ml {
namespace {

using Sizes = std::vector<std::size_t>;
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

TEST(SplitRuns, RunsStayWithinTheBudgetOfPaddedPositions) {
  struct Case {
    const char* what;
    Sizes lengths;
    std::size_t max_length;
    std::size_t budget;
    Sizes runs;
  };
  // In the overflow case two texts need 2 × (max/2) = max − 1 positions, which fits. A third would
  // need 3 × (max/2), which cannot be represented in size_t, so it starts a new run. A text longer
  // than the budget still runs alone, and an empty list gives one run of zero texts.
  const Case cases[] = {
      {"no encodings: one run of none", {}, 512, 16, {0}},
      {"no limit: one run", {4, 7, 3, 2, 4}, 512, kNoLimit, {5}},
      {"a product past size_t splits rather than wraps",
       {kNoLimit / 2, 3, 2},
       kNoLimit,
       kNoLimit,
       {2, 1}},
      {"2 x 7 fills 14, then 3 x 4", {4, 7, 3, 2, 4}, 512, 14, {2, 3}},
      {"a longer text widens the whole run", {2, 2, 2, 9}, 512, 8, {3, 1}},
      {"a text over the budget still runs, alone", {3, 40, 3}, 512, 8, {1, 1, 1}},
      {"budget below every text: one text per run", {4, 7, 3}, 512, 1, {1, 1, 1}},
      {"budget 0", {4, 7}, 512, 0, {1, 1}},
      {"lengths count up to max_length only", {4, 7, 3, 2, 4}, 5, 10, {2, 2, 1}},
      {"exactly at the budget", {8, 8, 8, 8}, 512, 32, {4}},
      {"one position over", {8, 8, 8, 8, 1}, 512, 32, {4, 1}},
      {"empty encodings take no positions", {0, 0, 0}, 512, 1, {3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_runs(c.lengths, c.max_length, c.budget), c.runs) << c.what;
  }
}

}  // namespace
}  // namespace tavo_embedder_lib::ml
