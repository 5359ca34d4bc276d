/*
 * Holds the process-wide download and model-load progress records, each behind its own mutex.
 * Every writer goes through update, which applies one change to the record under its lock, and
 * every reader goes through copy, which returns a snapshot under the same lock. Download writers
 * expect reset_download_run before the per-file calls.
 */
#include "embedder_lib/download_progress.h"

namespace tavo_embedder_lib::download {
namespace {

// Holders only store, increment and copy, so they cannot fail while holding a lock.
template <class Record, class Fn>
void update(Guarded<Record>& guarded, Fn&& change) {
  // The change runs inside the lock, so a reader's copy never sees half of an update.
  std::lock_guard lock(guarded.mutex);
  change(guarded.record);
}

template <class Record>
Record copy(Guarded<Record>& guarded) {
  std::lock_guard lock(guarded.mutex);
  // The copy is made under the lock and returned by value, so callers read it after the lock is
  // released.
  return guarded.record;
}

}  // namespace

Guarded<DownloadProgress>& DOWNLOAD_PROGRESS() {
  // A function-local static is initialised once, even when first reached from several threads, and
  // lives to process exit.
  static Guarded<DownloadProgress> progress;
  return progress;
}

Guarded<ModelLoadProgress>& MODEL_LOAD_PROGRESS() {
  static Guarded<ModelLoadProgress> progress;
  return progress;
}

DownloadProgress get_download_progress() {
  return copy(DOWNLOAD_PROGRESS());
}
ModelLoadProgress get_model_load_progress() {
  return copy(MODEL_LOAD_PROGRESS());
}

void reset_download_run(std::uint32_t files_total) {
  update(DOWNLOAD_PROGRESS(), [&](DownloadProgress& p) {
    p.files_done = 0;
    p.files_total = files_total;
    // With nothing to download, the run counts as finished at once.
    p.finished = files_total == 0;
    p.current_file.clear();
    p.bytes_downloaded = 0;
  });
}

void start_download_file(std::string_view display_name) {
  update(DOWNLOAD_PROGRESS(), [&](DownloadProgress& p) {
    p.current_file.assign(display_name);
    p.bytes_downloaded = 0;
  });
}

void set_bytes_downloaded(std::uint64_t bytes) {
  update(DOWNLOAD_PROGRESS(), [&](DownloadProgress& p) { p.bytes_downloaded = bytes; });
}

void download_file_done() {
  update(DOWNLOAD_PROGRESS(), [](DownloadProgress& p) {
    p.files_done += 1;
    // With >=, finished stays set if this is called more often than files_total; for 3 files, the
    // third call sets it.
    if (p.files_done >= p.files_total) p.finished = true;
  });
}

void finish_download_run() {
  update(DOWNLOAD_PROGRESS(), [](DownloadProgress& p) { p.finished = true; });
}

void start_model_loading(std::uint32_t models_total) {
  update(MODEL_LOAD_PROGRESS(), [&](ModelLoadProgress& p) {
    // last_loaded keeps the previous description.
    p.models_done = 0;
    p.models_total = models_total;
  });
}

void model_loaded(std::string_view description) {
  update(MODEL_LOAD_PROGRESS(), [&](ModelLoadProgress& p) {
    p.models_done += 1;
    p.last_loaded.assign(description);
  });
}

}  // namespace tavo_embedder_lib::download
