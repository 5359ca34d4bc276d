#pragma once
// The state that the final router hands to every request it routes.
#include <memory>

#include "embedderd/call_turns.h"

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
  // Where `embed` and `rerank` calls wait for their model (keys of dispatch::model_key).
  std::shared_ptr<InferenceGate> gate;
  // Where bodies larger than http::kSmallBody wait to be parsed, one at a time (one key, one place),
  // so that no more than one of them is held twice, as text and as parsed value; none: parsed
  // where they arrive.
  std::shared_ptr<InferenceGate> parse_gate;
  // Keeps a call's turn in `gate` until its answer has been written (with one worker); none: the
  // turn passes on as soon as the answer is made.
  HoldTurn hold_turn{};
};

}  // namespace tavo_embedderd
