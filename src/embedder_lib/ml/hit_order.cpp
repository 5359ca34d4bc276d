#include "embedder_lib/ml/hit_order.h"

#include <algorithm>
#include <cmath>

namespace tavo_embedder_lib::ml {

void sort_hits(std::vector<types::Hit>& hits) {
  if (hits.size() < 2) return;
  // A strict weak order: NaN scores form one class after all others.
  std::stable_sort(hits.begin(), hits.end(), [](const types::Hit& a, const types::Hit& b) {
    if (std::isnan(a.score)) return false;
    return std::isnan(b.score) || a.score > b.score;
  });
}

}  // namespace tavo_embedder_lib::ml
