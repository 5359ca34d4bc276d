#pragma once
// One stage of the event pipeline. The pipeline hands it every event that passed the level
// filter, on the emitting thread.
#include "embedder_lib/logging/event.h"

namespace tavo_embedder_lib::logging {

class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_event(const Event& event) = 0;
};

}  // namespace tavo_embedder_lib::logging
