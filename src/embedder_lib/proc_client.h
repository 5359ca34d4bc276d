#pragma once
// The daemon's handle on the process supervisor (the part the usage records use).
#include <memory>
#include <string>
#include <vector>

namespace tavo_embedder_lib::proc_client {

class ProcClient;

// Starts a detached task that forwards one line through ProcClient::log; returns at once.
void spawn_log(std::shared_ptr<ProcClient> client, std::string source, std::string content,
               std::vector<std::string> tags);

}  // namespace tavo_embedder_lib::proc_client
