#pragma once
// The wall clock the file logger reads. Injectable so that dates and clock steps can be tested.
#include <chrono>
#include <cstdint>
#include <functional>

namespace tavolib_core::logger {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline WallClock system_wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

// Whole seconds since the Unix epoch; 0 for any reading before the epoch.
inline std::uint64_t epoch_seconds(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace tavolib_core::logger
