// Kept apart from the record itself: this is the only part that reaches the supervisor client.
#include <utility>
#include <vector>

#include "embedder_lib/logging/log.h"
#include "embedder_lib/proc_client.h"
#include "embedderd/usage_log.h"

namespace tavo_embedderd::usage_log {

void emit(UsageLogEntry entry,
          std::shared_ptr<tavo_embedder_lib::proc_client::ProcClient> proc_client) {
  std::string text = to_json(entry);
  TAVO_INFO("tavo_embedderd::usage", "{}", text);
  tavo_embedder_lib::proc_client::spawn_log(std::move(proc_client),
                                            "tavo_embedderd.usage." + entry.method, std::move(text),
                                            {"tavo_embedderd", "usage"});
}

}  // namespace tavo_embedderd::usage_log
