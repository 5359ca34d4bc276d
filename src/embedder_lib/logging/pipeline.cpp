/*
 * Holds the process-wide pipeline and builds the daemon's one: make_pipeline assembles the layers,
 * install publishes a pipeline once through an atomic pointer, and installed reads it back for
 * emitting code.
 */
#include "embedder_lib/logging/pipeline.h"

#include <atomic>

#include "embedder_lib/logging/console.h"
#include "embedder_lib/logging/tavo_log_layer.h"

namespace tavo_embedder_lib::logging {
namespace {

// The process-wide default pipeline; set once, never released.
std::atomic<const Pipeline*> INSTALLED_PIPELINE{nullptr};

}  // namespace

Pipeline::Pipeline(Filter filter, std::vector<std::unique_ptr<Layer>> layers)
    : filter_(std::move(filter)), layers_(std::move(layers)) {}

void Pipeline::dispatch(const Event& event) const {
  // The filter is checked here too, so dispatch alone keeps filtered events from the layers even
  // when the caller skipped enabled.
  if (!filter_.enabled(event.level, event.target)) return;
  for (const auto& layer : layers_) layer->on_event(event);
}

std::unique_ptr<Pipeline> make_pipeline(PipelineParts parts) {
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(
      std::make_unique<TavoLogLayer>(std::move(parts.service), std::move(parts.logger), parts.clock));
  layers.push_back(
      std::make_unique<Console>(parts.out, Level::Trace, Level::Info, parts.out_colour, parts.clock));
  layers.push_back(
      std::make_unique<Console>(parts.err, Level::Warn, Level::Error, parts.err_colour, parts.clock));
  return std::make_unique<Pipeline>(std::move(parts.filter), std::move(layers));
}

std::expected<void, AlreadyInstalled> install(std::unique_ptr<Pipeline> pipeline) {
  const Pipeline* expected = nullptr;
  // Only the first install succeeds; on failure `pipeline` still owns the new one and destroys it
  // on return. The acq_rel exchange pairs with the acquire load in installed, so a reader that
  // sees the pointer sees a fully built pipeline.
  if (!INSTALLED_PIPELINE.compare_exchange_strong(expected, pipeline.get(),
                                                  std::memory_order_acq_rel)) {
    return std::unexpected(AlreadyInstalled{});
  }
  (void)pipeline.release();  // lives until the process ends
  return {};
}

const Pipeline* installed() { return INSTALLED_PIPELINE.load(std::memory_order_acquire); }

}  // namespace tavo_embedder_lib::logging
