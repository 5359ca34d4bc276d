/*
 * Splits greedily in one pass: each run's width grows to the longest capped length seen, and a run
 * closes just before an encoding that would push rows times width over the budget. That encoding
 * then opens the next run.
 */
#include "embedder_lib/ml/run_split.h"

#include <algorithm>

namespace tavo_embedder_lib::ml {

std::vector<std::size_t> split_runs(std::span<const std::size_t> lengths, std::size_t max_length,
                                    std::size_t budget) {
  std::vector<std::size_t> runs;
  std::size_t rows = 0;
  std::size_t cols = 0;
  for (const std::size_t length : lengths) {
    const std::size_t widened = std::max(cols, std::min(length, max_length));
    // rows x cols <= budget, written so that it cannot overflow.
    const bool fits = widened == 0 || rows + 1 <= budget / widened;
    // Because rows > 0, an encoding too wide to fit on its own still forms a run of one.
    if (rows > 0 && !fits) {
      runs.push_back(rows);
      rows = 0;
      cols = std::min(length, max_length);
    } else {
      cols = widened;
    }
    ++rows;
  }
  // With no lengths, this pushes a single run of 0.
  if (rows > 0 || runs.empty()) runs.push_back(rows);
  return runs;
}

}  // namespace tavo_embedder_lib::ml
