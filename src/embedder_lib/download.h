#pragma once
// Fetching missing model files from the model hub with the external program curl.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "embedder_lib/error.h"

namespace tavo_embedder_lib::download {

struct DownloadOptions {
  // How often a running curl is asked whether it has ended (and the file size sampled).
  std::chrono::milliseconds poll_interval{2000};
};

// Makes sure every file of the model table exists under `models_dir`, fetching the missing ones
// one after the other, each as download_file does. Succeeds when every missing file was tried,
// whether or not it downloaded.
std::expected<void, Error> ensure_models_downloaded(const std::string& models_dir,
                                                    const DownloadOptions& options = {});

// Fetches `url` into `dest` through the temporary file `dest` + ".download"; returns `dest`.
// The calling thread waits for curl, which is killed should that thread end first (as it does
// when the daemon ends), so curl never outlives the daemon.
std::expected<std::string, Error> download_file(const std::string& url, const std::string& dest,
                                                const DownloadOptions& options = {});

// The last two components of a destination path joined by "/" (bge-small/model.onnx).
std::string display_name(std::string_view dest);

}  // namespace tavo_embedder_lib::download
