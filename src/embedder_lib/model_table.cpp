/*
 * Builds the fixed list of model directories. Each entry names the download URL and the local file
 * name of every file it needs, and every URL points at the main branch of a repository on the
 * model hub. The table is built anew on each call.
 */
#include "embedder_lib/model_table.h"

#include <fmt/format.h>

namespace tavo_embedder_lib::config {
namespace {

ModelFile hub_file(std::string_view repository, std::string_view remote_path,
                   std::string_view filename) {
  // Each remote_path begins with "/", so it joins directly onto resolve/main; for example,
  // "/tokenizer.json" becomes the base, the repository, then resolve/main/tokenizer.json.
  return ModelFile{fmt::format("{}/{}/resolve/main{}", kModelHubBase, repository, remote_path),
                   filename};
}

}  // namespace

std::vector<ModelConfig> model_table() {
  std::vector<ModelConfig> table;
  // Both embedding models get a third model file taken from a separate repository and stored as
  // model.int8.onnx beside model.onnx; the reranker has only its tokenizer and model.
  table.push_back({"bge-small",
                   {hub_file("BAAI/bge-small-en-v1.5", "/tokenizer.json", "tokenizer.json"),
                    hub_file("BAAI/bge-small-en-v1.5", "/onnx/model.onnx", "model.onnx"),
                    hub_file("Qdrant/bge-small-en-v1.5-onnx-Q", "/model_optimized.onnx",
                             "model.int8.onnx")}});
  table.push_back({"bge-base",
                   {hub_file("BAAI/bge-base-en-v1.5", "/tokenizer.json", "tokenizer.json"),
                    hub_file("BAAI/bge-base-en-v1.5", "/onnx/model.onnx", "model.onnx"),
                    hub_file("Qdrant/bge-base-en-v1.5-onnx-Q", "/model_optimized.onnx",
                             "model.int8.onnx")}});
  table.push_back({"bge-reranker-base",
                   {hub_file("BAAI/bge-reranker-base", "/tokenizer.json", "tokenizer.json"),
                    hub_file("BAAI/bge-reranker-base", "/onnx/model.onnx", "model.onnx")}});
  return table;
}

}  // namespace tavo_embedder_lib::config
