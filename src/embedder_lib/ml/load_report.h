#pragma once
// Figures that the model loaders write into their progress lines.
#include <chrono>
#include <optional>
#include <string>

namespace tavo_embedder_lib::ml {

// Seconds on the monotonic clock since `start` (whole seconds plus nanoseconds / 1e9, as a
// 32-bit float); zero when the clock went backwards.
float seconds_since(std::chrono::steady_clock::time_point start);

// The file's length in MB of 1,048,576 bytes, or nothing when its metadata cannot be read.
std::optional<double> file_size_mb(const std::string& path);

}  // namespace tavo_embedder_lib::ml
