/*
 * Turns a bridged record into a pipeline event under the target "log", with its origin, file and
 * line as fields, after checking the level against the filter's most verbose level.
 */
#include "embedder_lib/logging/bridge.h"

#include <array>

#include "embedder_lib/logging/pipeline.h"

namespace tavo_embedder_lib::logging {

void bridge_record(const Pipeline& pipeline, const BridgedRecord& record) {
  const std::optional<Level> max = pipeline.filter().max_level();
  // Without a filter level, or when the record's level is outside it, the record is dropped before
  // any field is built.
  if (!max || !at_least(record.level, *max)) return;
  std::array<Field, 3> fields = {Field("log.target", record.origin), Field("log.file", record.file),
                                 Field("log.line", record.line)};
  std::size_t count = 0;
  // Present fields are packed to the front of the array; file and line go in together, only when
  // file is non-empty.
  if (!record.origin.empty()) fields[count++] = fields[0];
  if (!record.file.empty()) {
    fields[count++] = fields[1];
    fields[count++] = fields[2];
  }
  pipeline.dispatch(Event{record.level, "log", std::span(fields.data(), count), record.text});
}

void bridge_record(const BridgedRecord& record) {
  if (const Pipeline* pipeline = installed()) bridge_record(*pipeline, record);
}

}  // namespace tavo_embedder_lib::logging
