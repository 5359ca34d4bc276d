#pragma once
// The JSON value type of the whole system. Objects are std::map-backed, so keys come out in
// ascending byte order; integers are held unsigned when non-negative and fitting 64 bits,
// signed when negative and fitting, every other number as a 64-bit float.
#include <nlohmann/json.hpp>

namespace tavo_json {
using Value = nlohmann::json;
}  // namespace tavo_json
