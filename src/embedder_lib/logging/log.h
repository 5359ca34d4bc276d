#pragma once
// Emitting log events. Every component logs through these macros:
//
//   TAVO_WARN("tavo_embedder_lib::download", "[download] failed {}: {}", name, reason);
//   TAVO_WARN_WITH("tavo_embedderd::usage", ({"texts", n}, {"model", label}), "served {}", id);
//   TAVO_WARN_WITH("tavo_embedderd", ({"count", 3}));   // fields only, no message
//
// Fields are written as ({name, value}, ...): text values are borrowed for the call; integers,
// floats and booleans are rendered by their debug rendering. The message follows the fields.
//
// Events at levels below the static ceiling (WARN) are removed at build time: the call site
// compiles to nothing and its arguments are never evaluated. Before init_tracing has installed
// the pipeline, `enabled` is false and events are dropped.
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "embedder_lib/logging/event.h"
#include "embedder_lib/logging/level.h"

namespace tavo_embedder_lib::logging {

// Whether the installed level filter lets an event of this level and target through.
bool enabled(Level level, std::string_view target);

// Hands one event with its formatted message to the installed pipeline.
void emit(Level level, std::string_view target, std::string message);

// Hands one event with fields (and, in the second form, a message after them) to the pipeline.
void emit_fields(Level level, std::string_view target, std::initializer_list<Field> fields);
void emit_fields(Level level, std::string_view target, std::initializer_list<Field> fields,
                 std::string message);

}  // namespace tavo_embedder_lib::logging

#define TAVO_LOG_AT_(level_, target_, ...)                                                  \
  do {                                                                                      \
    if constexpr (::tavo_embedder_lib::logging::compiled_in(level_)) {                      \
      if (::tavo_embedder_lib::logging::enabled(level_, target_)) {                         \
        ::tavo_embedder_lib::logging::emit(level_, target_, ::fmt::format(__VA_ARGS__));    \
      }                                                                                     \
    }                                                                                       \
  } while (0)

#define TAVO_UNPAREN_(...) __VA_ARGS__
#define TAVO_LOG_WITH_AT_(level_, target_, fields_, ...)                                     \
  do {                                                                                       \
    if constexpr (::tavo_embedder_lib::logging::compiled_in(level_)) {                       \
      if (::tavo_embedder_lib::logging::enabled(level_, target_)) {                          \
        ::tavo_embedder_lib::logging::emit_fields(                                           \
            level_, target_,                                                                 \
            std::initializer_list<::tavo_embedder_lib::logging::Field>{TAVO_UNPAREN_ fields_} \
                __VA_OPT__(, ::fmt::format(__VA_ARGS__)));                                   \
      }                                                                                      \
    }                                                                                        \
  } while (0)

#define TAVO_ERROR(target, ...) TAVO_LOG_AT_(::tavo_embedder_lib::logging::Level::Error, target, __VA_ARGS__)
#define TAVO_WARN(target, ...) TAVO_LOG_AT_(::tavo_embedder_lib::logging::Level::Warn, target, __VA_ARGS__)
#define TAVO_INFO(target, ...) TAVO_LOG_AT_(::tavo_embedder_lib::logging::Level::Info, target, __VA_ARGS__)
#define TAVO_DEBUG(target, ...) TAVO_LOG_AT_(::tavo_embedder_lib::logging::Level::Debug, target, __VA_ARGS__)
#define TAVO_TRACE(target, ...) TAVO_LOG_AT_(::tavo_embedder_lib::logging::Level::Trace, target, __VA_ARGS__)

#define TAVO_ERROR_WITH(target, fields, ...) \
  TAVO_LOG_WITH_AT_(::tavo_embedder_lib::logging::Level::Error, target, fields __VA_OPT__(, ) __VA_ARGS__)
#define TAVO_WARN_WITH(target, fields, ...) \
  TAVO_LOG_WITH_AT_(::tavo_embedder_lib::logging::Level::Warn, target, fields __VA_OPT__(, ) __VA_ARGS__)
#define TAVO_INFO_WITH(target, fields, ...) \
  TAVO_LOG_WITH_AT_(::tavo_embedder_lib::logging::Level::Info, target, fields __VA_OPT__(, ) __VA_ARGS__)
#define TAVO_DEBUG_WITH(target, fields, ...) \
  TAVO_LOG_WITH_AT_(::tavo_embedder_lib::logging::Level::Debug, target, fields __VA_OPT__(, ) __VA_ARGS__)
#define TAVO_TRACE_WITH(target, fields, ...) \
  TAVO_LOG_WITH_AT_(::tavo_embedder_lib::logging::Level::Trace, target, fields __VA_OPT__(, ) __VA_ARGS__)
