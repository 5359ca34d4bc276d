#pragma once
// The event pipeline: the level filter, then each layer in order. One pipeline is installed
// process-wide by init_tracing and lives until the process ends; tests build their own.
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/logger/clock.h"
#include "core/logger/sink.h"
#include "embedder_lib/logging/filter.h"
#include "embedder_lib/logging/layer.h"

namespace tavo_embedder_lib::logging {

class Pipeline {
 public:
  Pipeline(Filter filter, std::vector<std::unique_ptr<Layer>> layers);

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  const Filter& filter() const { return filter_; }
  // Hands an event that passes the filter to every layer, in order.
  void dispatch(const Event& event) const;

 private:
  Filter filter_;
  std::vector<std::unique_ptr<Layer>> layers_;
};

// The parts of the daemon's pipeline, injectable for tests.
struct PipelineParts {
  Filter filter;
  std::shared_ptr<tavolib_core::logger::Logger> logger;
  std::string service = "tavo_embedderd";
  std::FILE* out = stdout;  // takes TRACE, DEBUG and INFO
  std::FILE* err = stderr;  // takes WARN and ERROR
  bool out_colour = true;
  bool err_colour = true;
  tavolib_core::logger::WallClock clock = tavolib_core::logger::system_wall_clock();
};

// Filter, then TavoLogLayer (and so the file logger), then the standard-output console, then the
// standard-error console.
std::unique_ptr<Pipeline> make_pipeline(PipelineParts parts);

// Installs the process-wide pipeline; fails when one is already installed. The pipeline is
// never uninstalled.
struct AlreadyInstalled {};
std::expected<void, AlreadyInstalled> install(std::unique_ptr<Pipeline> pipeline);

// The installed pipeline, or null before installation.
const Pipeline* installed();

}  // namespace tavo_embedder_lib::logging
