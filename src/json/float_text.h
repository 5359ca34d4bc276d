#pragma once
// The system's text of a finite 64-bit float: the shortest digits that read back as the same
// value, written positionally for decimal exponents from -5 to 16 and in e-notation otherwise
// (3.0, 12.34, 0.001234, 1e20, 1.5e-7).
#include <cstddef>

namespace tavo_json::detail {

// Room for the longest text float_text writes.
inline constexpr std::size_t kFloatTextMax = 32;

// Writes the text of a finite `value` to `out` and returns its length.
std::size_t float_text(double value, char* out);

}  // namespace tavo_json::detail
