/*
 * Copies one float vector per row out of a model output that is stored as a flat row-major buffer,
 * after checking its shape. With pooling, each row yields the hidden vector of its first token;
 * without pooling, each row's vector is taken whole.
 */
#include "embedder_lib/ml/vector_rows.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavo_embedder_lib::ml {

std::expected<std::vector<std::vector<float>>, Error> take_vectors(const FloatArray& output,
                                                                  bool pooling,
                                                                  std::string_view output_name) {
  const auto& shape = output.shape;
  const bool negative = std::any_of(shape.begin(), shape.end(), [](auto d) { return d < 0; });
  // Pooling needs exactly three dimensions and at least one token, because each row reads token 0;
  // without pooling the output must have exactly two dimensions.
  const bool fits = pooling ? shape.size() == 3 && shape[1] >= 1 : shape.size() == 2;
  if (negative || !fits) {
    return std::unexpected(Error(fmt::format(
        "Output {} has shape [{}]; expected {}", output_name, fmt::join(shape, ", "),
        pooling ? "[batch, tokens >= 1, hidden]" : "[batch, hidden]")));
  }
  const auto rows = static_cast<std::size_t>(shape[0]);
  const auto hidden = static_cast<std::size_t>(shape.back());
  // Distance between the starts of two rows: a whole sequence with pooling, one vector without.
  const std::size_t stride = pooling ? static_cast<std::size_t>(shape[1]) * hidden : hidden;
  std::vector<std::vector<float>> vectors;
  vectors.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // Example: shape [2, 4, 3] with pooling gives stride 12, so row 1 copies elements 12 to 14.
    const float* first = output.data.data() + i * stride;
    vectors.emplace_back(first, first + hidden);
  }
  return vectors;
}

}  // namespace tavo_embedder_lib::ml
