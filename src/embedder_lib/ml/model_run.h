#pragma once
// Feeding a model its token arrays: the two tensors made before the session lock, and the run
// under it.
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "embedder_lib/error.h"
#include "embedder_lib/ml/ort.h"
#include "embedder_lib/ml/run_split.h"
#include "embedder_lib/ml/tokenize.h"

namespace tavo_embedder_lib::ml {

// "input_ids" and "attention_mask" over the arrays' memory, which must outlive them.
struct LeadingTensors {
  Tensor ids;
  Tensor mask;
};

// The ids tensor, then the mask tensor; a failure is the runtime binding's message.
std::expected<LeadingTensors, Error> make_leading_tensors(const tokenize::InputArrays& arrays);

// The leading tensors of each run of a call, in run order; the first failure ends it.
std::expected<std::vector<LeadingTensors>, Error> make_leading_tensors(
    std::span<const tokenize::InputArrays> runs);

// For the caller that holds the session's lock: makes the "token_type_ids" tensor from
// `types` when `feed_types`, then runs with "input_ids", "attention_mask" and, when fed,
// "token_type_ids", in that order. `stop`, when given, can end the run (Session::run).
std::expected<Outputs, Error> run_model(const Session& session, const LeadingTensors& leading,
                                        const tokenize::Int64Array& types, bool feed_types,
                                        RunMemory memory = RunMemory::Keep,
                                        const RunStop* stop = nullptr);

// Padded positions of a call, over all its runs, up to which a session keeps its arena between
// calls: two full runs. Calls up to that size keep what their largest run needed for the next
// call; giving it back after each of them would make every such call fault its memory in again.
inline constexpr std::size_t kKeptPositions = 2 * kTokenBudget;

// What the last run of a call does with its memory: GiveBack when the call's runs together
// cover more than kKeptPositions padded positions, so that a large call leaves the arena no
// larger than one run needs; else Keep.
RunMemory memory_after(std::span<const tokenize::InputArrays> runs);

}  // namespace tavo_embedder_lib::ml
