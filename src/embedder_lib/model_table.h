#pragma once
// The built-in table of model files to fetch from the model hub.
#include <string>
#include <string_view>
#include <vector>

namespace tavo_embedder_lib::config {

// The scheme and host of the model hub's download endpoint, without a trailing "/".
inline constexpr std::string_view kModelHubBase = "https://huggingface.co";

struct ModelFile {
  std::string url;
  std::string_view filename;
};

struct ModelConfig {
  std::string_view name;
  std::vector<ModelFile> files;
};

// The three model directories with their files, in table order.
std::vector<ModelConfig> model_table();

}  // namespace tavo_embedder_lib::config
