#pragma once
// A console output: one line per event of its levels,
//   2026-12-14T09:30:01.123456Z  WARN tavo_embedderd: message key=value ...
// a UTC timestamp with microseconds, the level right-aligned in five characters, the target,
// ": ", the message, then the other fields as key=value (text values quoted). With colour the
// timestamp and target are dimmed and the level is coloured (TRACE magenta, DEBUG blue, INFO
// green, WARN yellow, ERROR red).
#include <cstdio>
#include <string>

#include "core/logger/clock.h"
#include "embedder_lib/logging/layer.h"

namespace tavo_embedder_lib::logging {

class Console final : public Layer {
 public:
  // Takes the events whose level lies in [min, max]; `out` is not owned.
  Console(std::FILE* out, Level min, Level max, bool colour, tavolib_core::logger::WallClock clock);
  void on_event(const Event& event) override;

  // The line `on_event` writes, without writing it.
  std::string format(const Event& event) const;

 private:
  std::FILE* out_;
  Level min_;
  Level max_;
  bool colour_;
  tavolib_core::logger::WallClock clock_;
};

// Colour unless NO_COLOR holds a non-empty, valid UTF-8 value.
bool colour_from_env();

}  // namespace tavo_embedder_lib::logging
