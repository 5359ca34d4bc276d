/*
 * Checks sort_hits, which orders hits by descending score, keeps input order among equal scores
 * and puts NaN scores last, in input order. order_of names hits d0, d1, … by input index and
 * returns the ids in sorted order, so each expected order reads as input indices.
 */
#include "embedder_lib/ml/hit_order.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavo_embedder_lib::ml {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<std::string> order_of(const std::vector<float>& scores) {
  std::vector<types::Hit> hits;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    hits.push_back({"d" + std::to_string(i), scores[i], std::nullopt});
  }
  sort_hits(hits);
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  return ids;
}

TEST(SortHits, HighestFirstTiesKeepInputOrderNaNLast) {
  struct Case {
    std::vector<float> scores;
    std::vector<std::string> order;
  };
  // 0.0 and -0.0 compare equal, so they stay in input order; infinities sort like any other
  // number.
  const Case cases[] = {
      {{}, {}},
      {{0.5f}, {"d0"}},
      {{1.0f, 3.0f, 2.0f}, {"d1", "d2", "d0"}},
      {{-2.5f, -0.5f, -9.0f}, {"d1", "d0", "d2"}},
      {{2.0f, 1.0f, 2.0f, 1.0f, 2.0f}, {"d0", "d2", "d4", "d1", "d3"}},
      {{0.0f, -0.0f, 0.0f}, {"d0", "d1", "d2"}},
      {{-kInf, kInf, 0.0f}, {"d1", "d2", "d0"}},
      {{kNaN, 1.0f, kNaN, 3.0f, 2.0f}, {"d3", "d4", "d1", "d0", "d2"}},
      {{kNaN, kNaN}, {"d0", "d1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order_of(c.scores), c.order) << testing::PrintToString(c.scores);
  }
}

TEST(SortHits, ManyNaNsAndTiesCompleteAndKeepEveryHit) {
  std::vector<float> scores;
  // Every third score is NaN, 334 of the 1000, and the rest cycle through 0 to 6, giving many
  // ties.
  for (int i = 0; i < 1000; ++i) scores.push_back(i % 3 == 0 ? kNaN : static_cast<float>(i % 7));
  const auto order = order_of(scores);
  ASSERT_EQ(order.size(), scores.size());
  // Scores never rise along the non-NaN prefix, ties in input order, NaNs at the end.
  std::size_t i = 0;
  for (; i + 1 < order.size(); ++i) {
    // The input index is read back from the id by dropping the leading "d".
    const std::size_t a = std::stoul(order[i].substr(1)), b = std::stoul(order[i + 1].substr(1));
    // A pair ending in NaN is allowed anywhere. A number after a NaN, a rise in score, or a tie
    // out of index order fails the test.
    if (std::isnan(scores[b])) continue;
    ASSERT_FALSE(std::isnan(scores[a])) << "NaN before a number at " << i;
    ASSERT_TRUE(scores[a] > scores[b] || (scores[a] == scores[b] && a < b)) << i;
  }
}

}  // namespace
}  // namespace tavo_embedder_lib::ml
