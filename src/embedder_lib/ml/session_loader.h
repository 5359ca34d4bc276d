#pragma once
// Opening one model file as an inference session with an intra-op pool of 4 threads and no
// memory pattern. The pool's threads are started on the calling thread and share its priority.
#include <expected>
#include <string>

#include "embedder_lib/error.h"
#include "embedder_lib/ml/ort.h"

namespace tavo_embedder_lib::ml {

// Whether each step writes its own progress lines (the embedding models do, the reranker
// does not).
enum class StepLines { Written, Silent };

// Builder, thread count, memory pattern, then the model file. The failures of the first three
// are the runtime's message alone; a model that cannot be loaded is
// "Failed to load ONNX model from PATH" over the runtime's error. Throws OrtLoadFailure when the
// runtime library cannot be used.
std::expected<Session, Error> open_session(const std::string& model_path, StepLines lines);

}  // namespace tavo_embedder_lib::ml
