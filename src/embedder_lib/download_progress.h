#pragma once
// Start-up progress records, read by the /health document while the models load.
#include <cstdint>
#include <string>

namespace tavo_embedder_lib::download {

struct DownloadProgress {
  std::string current_file;
  std::uint64_t bytes_downloaded = 0;
  std::uint32_t files_done = 0;
  std::uint32_t files_total = 0;
  bool finished = false;
};

struct ModelLoadProgress {
  std::string last_loaded;
  std::uint32_t models_done = 0;
  std::uint32_t models_total = 0;
};

// Copies of DOWNLOAD_PROGRESS and MODEL_LOAD_PROGRESS, each taken under its own lock.
DownloadProgress get_download_progress();
ModelLoadProgress get_model_load_progress();

}  // namespace tavo_embedder_lib::download
