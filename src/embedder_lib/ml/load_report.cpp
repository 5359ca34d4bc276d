/*
 * Computes the two figures the model loaders print: seconds elapsed since a steady-clock start,
 * and a file's size read with stat and scaled to megabytes.
 */
#include "embedder_lib/ml/load_report.h"

#include <sys/stat.h>

namespace tavo_embedder_lib::ml {

float seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A start later than now gives 0 rather than a negative time.
  if (elapsed.count() < 0) return 0.0f;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

std::optional<double> file_size_mb(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Multiplies the byte count by 1/1,048,576, so 3,145,728 bytes gives 3.0.
  return static_cast<double>(info.st_size) * 9.5367431640625e-07;
}

}  // namespace tavo_embedder_lib::ml
