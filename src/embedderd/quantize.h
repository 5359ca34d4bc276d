#pragma once
// 8-bit quantisation of one embedding vector with its scale, in 32-bit float arithmetic.
#include <cstdint>
#include <span>
#include <vector>

namespace tavo_embedderd::dispatch {

// The smallest scale: the 32-bit float nearest to 1e-10.
inline constexpr float kScaleFloor = 1e-10f;

struct Int8Vector {
  float scale = kScaleFloor;  // infinite when an element is infinite
  std::vector<std::int8_t> values;
};

// scale = max(largest magnitude, floor), NaN elements ignored; each value is x * (127 / scale)
// rounded half away from zero and clamped to [-127, 127], a NaN product giving 0.
Int8Vector quantize_int8(std::span<const float> vector);

}  // namespace tavo_embedderd::dispatch
