#pragma once
// Event levels, from the most verbose to the most severe.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavo_embedder_lib::logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The least severe level compiled into the system's own code.
inline constexpr Level kStaticCeiling = Level::Warn;

constexpr bool compiled_in(Level level) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(kStaticCeiling);
}

constexpr bool at_least(Level level, Level threshold) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(threshold);
}

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);
// A level by its name in any letter case.
std::optional<Level> parse_level(std::string_view name);

}  // namespace tavo_embedder_lib::logging
