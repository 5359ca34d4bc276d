#pragma once
// Process-wide start-up progress: the model download and the loading of the embedding models.
// Each record sits behind its own mutex; every update and every copy is one critical section.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tavo_embedder_lib::download {

struct DownloadProgress {
  std::string current_file;  // "bge-small/model.onnx"
  std::uint64_t bytes_downloaded = 0;
  std::uint32_t files_done = 0;
  std::uint32_t files_total = 0;
  bool finished = false;

  bool operator==(const DownloadProgress&) const = default;
};

struct ModelLoadProgress {
  std::string last_loaded;  // model description of the model that finished last
  std::uint32_t models_done = 0;
  std::uint32_t models_total = 0;

  bool operator==(const ModelLoadProgress&) const = default;
};

// A record and the one mutex that guards it. Writers go through the functions below.
template <class Record>
struct Guarded {
  std::mutex mutex;
  Record record;
};

// Created on first use, exactly once, and kept to the end of the process.
Guarded<DownloadProgress>& DOWNLOAD_PROGRESS();
Guarded<ModelLoadProgress>& MODEL_LOAD_PROGRESS();

// Copies taken under the lock.
DownloadProgress get_download_progress();
ModelLoadProgress get_model_load_progress();

// --- download writers ---
// Once per run, after the missing files are counted: 0 of `files_total`, finished when 0.
void reset_download_run(std::uint32_t files_total);
// Start of one file: its display name, 0 bytes.
void start_download_file(std::string_view display_name);
// Size of the current file so far.
void set_bytes_downloaded(std::uint64_t bytes);
// One more file done; finished once every missing file is done.
void download_file_done();
// End of a run that went through every missing file.
void finish_download_run();

// --- load writers ---
// Once before the loaders start: 0 of `models_total`; `last_loaded` unchanged.
void start_model_loading(std::uint32_t models_total);
// A model loaded successfully.
void model_loaded(std::string_view description);

}  // namespace tavo_embedder_lib::download
