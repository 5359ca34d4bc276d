#pragma once
// Emitting log events. Every component logs through these macros:
//
//   TAVO_WARN("tavo_embedder_lib::download", "[download] failed {}: {}", name, reason);
//
// Events at levels below the static ceiling (WARN) are removed at build time: the call site
// compiles to nothing and its arguments are never evaluated.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavo_embedder_lib::logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The least severe level compiled into the system's own code.
inline constexpr Level kStaticCeiling = Level::Warn;

constexpr bool compiled_in(Level level) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(kStaticCeiling);
}

// Whether the installed level filter lets an event of this level and target through.
bool enabled(Level level, std::string_view target);

// Hands one event with its formatted message to the installed pipeline.
void emit(Level level, std::string_view target, std::string message);

}  // namespace tavo_embedder_lib::logging

#define TAVO_LOG_AT_(level_, target_, ...)                                                  \
  do {                                                                                      \
    if constexpr (::tavo_embedder_lib::logging::compiled_in(level_)) {                      \
      if (::tavo_embedder_lib::logging::enabled(level_, target_)) {                         \
        ::tavo_embedder_lib::logging::emit(level_, target_, ::fmt::format(__VA_ARGS__));    \
      }                                                                                     \
    }                                                                                       \
  } while (0)

#define TAVO_ERROR(target, ...) TAVO_LOG_AT_(::tavo_embedder_lib::logging::Level::Error, target, __VA_ARGS__)
#define TAVO_WARN(target, ...) TAVO_LOG_AT_(::tavo_embedder_lib::logging::Level::Warn, target, __VA_ARGS__)
#define TAVO_INFO(target, ...) TAVO_LOG_AT_(::tavo_embedder_lib::logging::Level::Info, target, __VA_ARGS__)
#define TAVO_DEBUG(target, ...) TAVO_LOG_AT_(::tavo_embedder_lib::logging::Level::Debug, target, __VA_ARGS__)
#define TAVO_TRACE(target, ...) TAVO_LOG_AT_(::tavo_embedder_lib::logging::Level::Trace, target, __VA_ARGS__)
