/*
 * Scales the vector by its largest magnitude to [-127, 127].
 */
#include "embedderd/quantize.h"

#include <cmath>

namespace tavo_embedderd::dispatch {

Int8Vector quantize_int8(std::span<const float> vector) {
  float m = 0.0f;
  for (const float x : vector) {
    const float a = std::fabs(x);
    // NaN never raises `m`.
    if (a > m) m = a;  // false for NaN
  }
  Int8Vector out;
  // An all-zero vector gets the floor, so every product stays 0. With [0.5, -1.0]: scale 1, factor
  // 127, values 64 (63.5 rounded away from zero) and -127.
  out.scale = m > kScaleFloor ? m : kScaleFloor;
  const float factor = 127.0f / out.scale;
  out.values.reserve(vector.size());
  for (const float x : vector) {
    const float q = std::round(x * factor);
    std::int8_t v = 0;
    if (q >= 127.0f) {
      v = 127;
    } else if (q <= -127.0f) {
      v = -127;
    } else if (!std::isnan(q)) {
      v = static_cast<std::int8_t>(q);
    }
    out.values.push_back(v);
  }
  return out;
}

}  // namespace tavo_embedderd::dispatch
