#pragma once
// The /health document: the ready form once the models are loaded, else the starting form with
// the start-up phase and copies of the two progress records. Compact JSON, keys in byte order.
#include <string>
#include <string_view>

#include "embedder_lib/download_progress.h"
#include "embedderd/http/message.h"
#include "embedderd/startup_markers.h"

namespace tavo_embedderd {

// {"service":"tavo_embedderd","status":"ok","version":"0.5.0"}
std::string health_ready_document();

std::string health_starting_document(std::string_view phase,
                                     const tavo_embedder_lib::download::DownloadProgress& download,
                                     const tavo_embedder_lib::download::ModelLoadProgress& load);

// Reads `ready` without a lock; only when it is false copies `phase`, then the download record,
// then the load record, one lock at a time.
std::string health_document(const ModelsReady& ready, const StartupPhase& phase);

// GET /health on both routers: 200, application/json, the document of MODELS_READY and
// STARTUP_PHASE.
http::Response health_json_handler();

}  // namespace tavo_embedderd
