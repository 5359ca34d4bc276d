#pragma once
// Loading the engine's models at start-up: the four embedding models in parallel, and the
// reranker.
#include <optional>
#include <string>
#include <unordered_map>

#include "embedder_lib/channel.h"
#include "embedder_lib/config.h"
#include "embedder_lib/ml/embedder.h"
#include "embedder_lib/ml/reranker.h"

namespace tavo_embedder_lib::state {

using config::EmbedderModel;
using ml::embedder::OnnxEmbedder;
using ml::reranker::OnnxReranker;

// The models that loaded; iteration order is not defined.
using EmbedderMap = std::unordered_map<EmbedderModel, OnnxEmbedder>;

// What a loader thread hands the collector for a model that loaded.
struct LoadedEmbedder {
  EmbedderModel model;
  OnnxEmbedder embedder;
  std::string description;
  float seconds;  // the load's duration, as in the loader's DONE line
};

// The model, or nothing after a WARN line naming the model path and the error's outermost
// message. Throws ml::OrtLoadFailure when the runtime library cannot be used.
std::optional<OnnxEmbedder> load_embedder(const std::string& model_path,
                                          const std::string& tokenizer_path,
                                          std::size_t max_length);

// The reranker of `models_dir` (bge-reranker-base/model.onnx and tokenizer.json), or nothing
// after a WARN line. Throws ml::OrtLoadFailure when the runtime library cannot be used: the job
// that runs it catches that at its top and counts the reranker as absent.
std::optional<OnnxReranker> load_reranker(const std::string& models_dir);

// The body of one loader thread: loads `model` from `models_dir`, updates the load progress and
// sends the model to the collector. Throws ml::OrtLoadFailure as load_embedder does; the
// thread's top catches it.
void embedder_loader_thread(Sender<LoadedEmbedder> sender, std::string models_dir,
                            EmbedderModel model);

// Loads the four embedding models at once, one 2 MiB-stack thread each, started in catalogue
// order, and returns those that loaded. Throws std::runtime_error when a thread cannot be
// started or waited for (after waiting for the threads already started).
EmbedderMap load_all_embedders(std::string models_dir);

}  // namespace tavo_embedder_lib::state
