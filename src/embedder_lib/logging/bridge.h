#pragma once
// The bridge for records of the other common logging interface (for example a third-party
// library's log callback). Such records are not subject to the static ceiling: they carry
// their own level, arrive under the target "log", pass up to the filter's most verbose level,
// and then take the pipeline's ordinary road. Before installation they are dropped.
#include <cstdint>
#include <string_view>

#include "embedder_lib/logging/level.h"

namespace tavo_embedder_lib::logging {

struct BridgedRecord {
  Level level;
  std::string_view text;
  std::string_view origin = {};  // the record's own target, when it has one
  std::string_view file = {};
  std::uint32_t line = 0;
};

void bridge_record(const BridgedRecord& record);

class Pipeline;
// The same, into a given pipeline (tests).
void bridge_record(const Pipeline& pipeline, const BridgedRecord& record);

}  // namespace tavo_embedder_lib::logging
