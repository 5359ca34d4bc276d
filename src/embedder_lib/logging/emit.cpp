// The emitting sites' entry points: everything goes to the installed pipeline; before
// installation nothing is enabled and events are dropped.
#include "embedder_lib/logging/log.h"
#include "embedder_lib/logging/pipeline.h"

namespace tavo_embedder_lib::logging {

bool enabled(Level level, std::string_view target) {
  const Pipeline* pipeline = installed();
  return pipeline != nullptr && pipeline->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message) {
  if (const Pipeline* pipeline = installed()) {
    pipeline->dispatch(Event{level, target, {}, message});
  }
}

void emit_fields(Level level, std::string_view target, std::initializer_list<Field> fields) {
  if (const Pipeline* pipeline = installed()) {
    pipeline->dispatch(Event{level, target, std::span(fields.begin(), fields.size()), std::nullopt});
  }
}

void emit_fields(Level level, std::string_view target, std::initializer_list<Field> fields,
                 std::string message) {
  if (const Pipeline* pipeline = installed()) {
    pipeline->dispatch(Event{level, target, std::span(fields.begin(), fields.size()), message});
  }
}

}  // namespace tavo_embedder_lib::logging
