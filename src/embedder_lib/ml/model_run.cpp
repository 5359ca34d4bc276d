/*
 * Turns tokenized arrays into runtime tensors and runs the model on them. The ids and mask tensors
 * only wrap the arrays' memory. run_model adds the token-type tensor only when asked and hands
 * everything to Session::run. memory_after sizes a whole call to decide whether its last run gives
 * the arena back.
 */
#include "embedder_lib/ml/model_run.h"

#include <optional>

namespace tavo_embedder_lib::ml {
namespace {

// The tensor wraps the array's own data without copying, so the array must outlive it; a zero row
// or column count fails here.
std::expected<Tensor, Error> tensor_of(const tokenize::Int64Array& array) {
  return Tensor::from_i64(array.data, array.rows, array.cols);
}

}  // namespace

std::expected<LeadingTensors, Error> make_leading_tensors(const tokenize::InputArrays& arrays) {
  auto ids = tensor_of(arrays.input_ids);
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto mask = tensor_of(arrays.attention_mask);
  if (!mask) return std::unexpected(std::move(mask.error()));
  return LeadingTensors{std::move(*ids), std::move(*mask)};
}

std::expected<Outputs, Error> run_model(const Session& session, const LeadingTensors& leading,
                                        const tokenize::Int64Array& types, bool feed_types,
                                        RunMemory memory, const RunStop* stop) {
  Input inputs[3] = {
      {"input_ids", &leading.ids}, {"attention_mask", &leading.mask}, {"token_type_ids", nullptr}};
  // Without token types only the first two entries are passed, so the null third entry is never
  // read.
  if (!feed_types) return session.run(std::span<const Input>(inputs, 2), memory, stop);
  auto type_tensor = tensor_of(types);
  if (!type_tensor) return std::unexpected(std::move(type_tensor.error()));
  // type_tensor lives until this function returns, so the pointer stays valid for the whole of
  // session.run.
  inputs[2].tensor = &*type_tensor;
  return session.run(inputs, memory, stop);
}

std::expected<std::vector<LeadingTensors>, Error> make_leading_tensors(
    std::span<const tokenize::InputArrays> runs) {
  std::vector<LeadingTensors> leading;
  leading.reserve(runs.size());
  for (const auto& arrays : runs) {
    auto made = make_leading_tensors(arrays);
    if (!made) return std::unexpected(std::move(made.error()));
    leading.push_back(std::move(*made));
  }
  return leading;
}

RunMemory memory_after(std::span<const tokenize::InputArrays> runs) {
  std::size_t positions = 0;
  // Each run adds rows times padded columns of its ids array; 8 texts padded to 128 tokens add
  // 1,024.
  for (const auto& run : runs) positions += run.input_ids.rows * run.input_ids.cols;
  // Only a total strictly above kKeptPositions gives GiveBack; a call of exactly kKeptPositions
  // positions keeps its arena.
  return positions > kKeptPositions ? RunMemory::GiveBack : RunMemory::Keep;
}

}  // namespace tavo_embedder_lib::ml
