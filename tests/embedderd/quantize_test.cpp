/*
 * Checks quantize_int8, which maps each float to an int8 by its ratio to a shared scale, and pins
 * kScaleFloor, the smallest scale it reports. The expected scale is the largest magnitude among
 * the non-NaN inputs, infinity included, or the floor when that is smaller.
 */
#include "embedderd/quantize.h"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavo_embedderd::dispatch {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Case {
  const char* name;
  std::vector<float> input;
  float scale;
  std::vector<std::int8_t> values;
};

TEST(Quantize, ScaleAndRounding) {
  // Each value is x / scale * 127, rounded half away from zero. With scale 1, -0.5 gives -63.5 and
  // so -64, and 0.25 gives 31.75 and so 32. With the floor as scale, 1e-12 gives about 1.27 and so
  // 1.
  const Case cases[] = {
      {"empty", {}, kScaleFloor, {}},
      {"all zero", {0.0f, -0.0f, 0.0f}, kScaleFloor, {0, 0, 0}},
      {"unit scale", {1.0f, -0.5f, 0.25f}, 1.0f, {127, -64, 32}},
      {"halfway away from zero",
       {127.0f, 2.5f, -2.5f, 0.5f, -0.5f, 0.49f},
       127.0f,
       {127, 3, -3, 1, -1, 0}},
      {"negative maximum", {-4.0f, 2.0f}, 4.0f, {-127, 64}},
      {"below the floor", {1e-12f, -1e-12f}, kScaleFloor, {1, -1}},
      {"NaN is zero and leaves the scale", {kNaN, 0.5f, -1.0f}, 1.0f, {0, 64, -127}},
      {"infinite zeroes everything", {kInf, 1.0f, -2.0f}, kInf, {0, 0, 0}},
      {"minus infinity", {-kInf, kNaN}, kInf, {0, 0}},
      {"largest float",
       {std::numeric_limits<float>::max(), 1.0f},
       std::numeric_limits<float>::max(),
       {127, 0}},
  };
  for (const auto& c : cases) {
    const Int8Vector q = quantize_int8(c.input);
    EXPECT_EQ(q.scale, c.scale) << c.name;
    EXPECT_EQ(q.values, c.values) << c.name;
  }
}

TEST(Quantize, FloorIsTheFloatNearestToTenToTheMinusTen) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(kScaleFloor), 0x2EDBE6FFu);
}

}  // namespace
}  // namespace tavo_embedderd::dispatch
