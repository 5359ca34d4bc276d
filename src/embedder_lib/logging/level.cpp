/*
 * Converts levels to and from their upper-case names; both functions index kNames by the enum
 * value, so its order must follow Level's.
 */
#include "embedder_lib/logging/level.h"

#include <array>
#include <cctype>

namespace tavo_embedder_lib::logging {
namespace {

constexpr std::array<std::string_view, 5> kNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

}  // namespace

std::string_view level_name(Level level) { return kNames[static_cast<std::size_t>(level)]; }

std::optional<Level> parse_level(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::string_view known = kNames[i];
    if (known.size() != name.size()) continue;
    bool same = true;
    for (std::size_t c = 0; c < name.size() && same; ++c)
      same = std::toupper(static_cast<unsigned char>(name[c])) == known[c];
    if (same) return static_cast<Level>(i);
  }
  return std::nullopt;
}

}  // namespace tavo_embedder_lib::logging
