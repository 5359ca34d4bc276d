#pragma once
// The level filter, from the TAVO_LOG directives: `level`, `target=level` and `target` (every
// level of that target), comma-separated; levels are trace, debug, info, warn, error and off,
// in any letter case. A directive's target matches every event target that starts with it; the
// longest matching target wins, and among equal targets the later directive. An event that no
// directive matches does not pass.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedder_lib/logging/level.h"

namespace tavo_embedder_lib::logging {

class Filter {
 public:
  struct Directive {
    std::string text;            // as written, for the start-up warning
    std::string target;          // empty: every target
    std::optional<Level> level;  // least severe level that passes; absent: off
  };

  // The directives of `spec`, or nothing when any of them is malformed. Blank pieces (around
  // and between commas) are skipped, so an empty spec gives a filter that lets nothing through.
  static std::optional<Filter> parse(std::string_view spec);
  // The filter for the variable's value: its directives when it is set and parses, else "info".
  static Filter from_env_value(const std::optional<std::string>& value);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level that any directive lets through; absent when none lets anything.
  std::optional<Level> max_level() const { return max_level_; }
  // Directives that ask for a level the static ceiling removes.
  std::vector<std::string> below_ceiling() const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  explicit Filter(std::vector<Directive> directives);

  std::vector<Directive> directives_;
  std::optional<Level> max_level_;
};

// The facility's own warning, written once at start-up when a directive asks for a level the
// static ceiling removes; nothing otherwise.
void write_ceiling_warning(std::FILE* out, const Filter& filter);

}  // namespace tavo_embedder_lib::logging
