#pragma once
// Makes the WARN and ERROR events of the code under test readable on standard error (with
// testing::internal::CaptureStderr), whichever logging back end is built in.
#include <cstdio>
#include <memory>
#include <vector>

#if __has_include("embedder_lib/logging/pipeline.h")
#include "embedder_lib/logging/pipeline.h"
#define TAVO_TEST_HAS_PIPELINE 1
#endif

namespace tavo_embedder_lib::testing_logs {

// Installs, once per process, a pipeline that writes "target: message" lines to standard error.
// The interim back end writes every event there already.
inline void route_warnings_to_stderr() {
#ifdef TAVO_TEST_HAS_PIPELINE
  static const bool installed = [] {
    struct ToStderr final : logging::Layer {
      void on_event(const logging::Event& e) override {
        if (!e.message) return;
        std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(e.target.size()), e.target.data(),
                     static_cast<int>(e.message->size()), e.message->data());
      }
    };
    std::vector<std::unique_ptr<logging::Layer>> layers;
    layers.push_back(std::make_unique<ToStderr>());
    auto filter = logging::Filter::parse("warn");
    if (!filter) return false;
    return logging::install(std::make_unique<logging::Pipeline>(std::move(*filter), std::move(layers)))
        .has_value();
  }();
  (void)installed;
#endif
}

}  // namespace tavo_embedder_lib::testing_logs
