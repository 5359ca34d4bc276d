#pragma once
// Splitting one call's encodings into model runs of bounded size.
#include <cstddef>
#include <span>
#include <vector>

namespace tavo_embedder_lib::ml {

// Padded positions (rows x sequence length) that one model run covers at most: 16 texts of 512
// tokens, 64 of 128. At 16 x 512 on bge-base fp32 a run takes about 500 MB of working memory,
// and the arena a run grows is in proportion to its size.
inline constexpr std::size_t kTokenBudget = 8192;

// Consecutive runs in input order over encodings of the given token counts, as the number of
// encodings in each run. A run's sequence length is the smaller of its longest count and
// `max_length`; a run takes encodings while its rows times that length stays within `budget`,
// and always takes at least one. No encodings give one run of none, so the caller meets an
// empty call exactly as it would without a split.
std::vector<std::size_t> split_runs(std::span<const std::size_t> lengths, std::size_t max_length,
                                    std::size_t budget);

}  // namespace tavo_embedder_lib::ml
