#pragma once
// Taking one vector per text out of an embedding model's output.
#include <expected>
#include <vector>

#include "embedder_lib/error.h"
#include "embedder_lib/ml/ort.h"

namespace tavo_embedder_lib::ml {

// pooling: `output` is [rows, tokens, hidden] with tokens >= 1, and row i gives the elements
// [i, 0, 0..hidden). Otherwise `output` is [rows, hidden] and row i gives [i, 0..hidden).
// Any other layout is an error naming `output_name` and the shape; the values are copied as
// they are.
std::expected<std::vector<std::vector<float>>, Error> take_vectors(const FloatArray& output,
                                                                  bool pooling,
                                                                  std::string_view output_name);

}  // namespace tavo_embedder_lib::ml
