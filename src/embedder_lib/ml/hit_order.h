#pragma once
// The order in which reranked documents are returned.
#include <vector>

#include "embedder_lib/types.h"

namespace tavo_embedder_lib::ml {

// Highest score first; equal scores keep their input order. Hits whose score is NaN, which
// compares with no score, follow every other hit, in their input order.
void sort_hits(std::vector<types::Hit>& hits);

}  // namespace tavo_embedder_lib::ml
