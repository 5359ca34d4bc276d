// Interim back end until the event pipeline lands: every event goes to standard error.
#include <cstdio>

#include "embedder_lib/logging/log.h"

namespace tavo_embedder_lib::logging {

bool enabled(Level, std::string_view) { return true; }

void emit(Level level, std::string_view target, std::string message) {
  static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::fprintf(stderr, "%5s %.*s: %s\n", kNames[static_cast<int>(level)],
               static_cast<int>(target.size()), target.data(), message.c_str());
}

}  // namespace tavo_embedder_lib::logging
