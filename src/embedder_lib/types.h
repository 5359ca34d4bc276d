#pragma once
#include <optional>
#include <string>

#include "json/value.h"

namespace tavo_embedder_lib::types {

// One reranked document.
struct Hit {
  std::string id;
  float score = 0.0f;  // the model's raw output for the pair
  std::optional<tavo_json::Value> metadata;
};

}  // namespace tavo_embedder_lib::types
