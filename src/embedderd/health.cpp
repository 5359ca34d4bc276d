/*
 * Builds the /health response body. health_json_handler passes the process-wide markers to
 * health_document, which sends a fixed text once the models are ready. Before that, it builds a
 * starting document from the phase and from snapshots of the download and load progress records.
 * Keys are set in the same order in which they are written.
 */
#include "embedderd/health.h"

#include <cmath>

#include "json/value.h"
#include "json/writer.h"

namespace tavo_embedderd {

namespace download = tavo_embedder_lib::download;

namespace {
constexpr std::string_view kService = "tavo_embedderd";
constexpr std::string_view kVersion = "0.5.0";
}  // namespace

std::string health_ready_document() {
  // The same text on every call once the models are ready.
  static const std::string ready = [] {
    tavo_json::Value doc = tavo_json::Value::object();
    doc["service"] = kService;
    doc["status"] = "ok";
    doc["version"] = kVersion;
    return tavo_json::write(doc);
  }();
  return ready;
}

std::string health_starting_document(std::string_view phase, const download::DownloadProgress& download,
                                     const download::ModelLoadProgress& load) {
  tavo_json::Value progress = tavo_json::Value::object();
  progress["bytes_downloaded"] = download.bytes_downloaded;
  // Dividing by 2^20 gives MiB, so 3145728 bytes read as 3.0.
  const double mb = static_cast<double>(download.bytes_downloaded) / 1048576.0;
  progress["bytes_mb"] = std::isfinite(mb) ? tavo_json::Value(mb) : tavo_json::Value(nullptr);
  progress["current_file"] = download.current_file;
  progress["files_done"] = download.files_done;
  progress["files_total"] = download.files_total;
  progress["finished"] = download.finished;

  tavo_json::Value loading = tavo_json::Value::object();
  loading["last_loaded"] = load.last_loaded;
  loading["models_done"] = load.models_done;
  loading["models_total"] = load.models_total;

  tavo_json::Value doc = tavo_json::Value::object();
  doc["download_progress"] = std::move(progress);
  doc["model_load_progress"] = std::move(loading);
  doc["phase"] = phase;
  doc["service"] = kService;
  doc["status"] = "starting";
  doc["version"] = kVersion;
  return tavo_json::write(doc);
}

std::string health_document(const ModelsReady& ready, const StartupPhase& phase) {
  if (ready.read()) {
    return health_ready_document();
  }
  // The phase and the two records are separate snapshots, so they may describe slightly different
  // moments.
  const std::string phase_copy = phase.copy();
  const download::DownloadProgress download = download::get_download_progress();
  const download::ModelLoadProgress load = download::get_model_load_progress();
  return health_starting_document(phase_copy, download, load);
}

http::Response health_json_handler() {
  http::Response response;
  response.add_header("content-type", "application/json");
  response.body = health_document(MODELS_READY, STARTUP_PHASE);
  return response;
}

}  // namespace tavo_embedderd
