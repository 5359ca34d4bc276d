#pragma once
// The state that the final router hands to every request it routes.
#include <memory>

namespace tavo_embedder_lib::proc_client {
class ProcClient;
}

namespace tavo_embedderd {

namespace dispatch {
struct EmbedderdState;
}

struct AppCtx {
  std::shared_ptr<const dispatch::EmbedderdState> state;
  std::shared_ptr<tavo_embedder_lib::proc_client::ProcClient> proc_client;
};

}  // namespace tavo_embedderd
