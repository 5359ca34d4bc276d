// The in-process references for the daemon benchmark (bench/http/daemon.py):
//   load MODELS_DIR            seconds to load the four embedding models and the reranker as
//                              start-up does (the loaders in parallel, then the reranker)
//   serve MODELS_DIR TEXTS     opens the four embedding models, prints "ready", then for each
//                              model name read from standard input ("SmallFp32") runs
//                              OnnxEmbedder::embed once over the texts (one a line) and prints its
//                              seconds: the caller alternates these calls with the daemon's
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "embedder_lib/config.h"
#include "embedder_lib/ml/embedder.h"
#include "embedder_lib/state.h"

namespace {

namespace config = tavo_embedder_lib::config;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int load(const std::string& dir) {
  const auto start = Clock::now();
  auto embedders = tavo_embedder_lib::state::load_all_embedders(dir);
  auto reranker = tavo_embedder_lib::state::load_reranker(dir);
  const double elapsed = seconds_since(start);
  if (embedders.size() != 4 || !reranker) {
    std::fprintf(stderr, "daemon_reference: %zu embedders, reranker %s\n", embedders.size(),
                 reranker ? "loaded" : "missing");
    return 1;
  }
  std::printf("load %.6f\n", elapsed);
  return 0;
}

int serve(const std::string& dir, const std::string& texts_path) {
  std::vector<std::string> texts;
  std::ifstream in(texts_path);
  for (std::string line; std::getline(in, line);) texts.push_back(line);
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  std::map<std::string, tavo_embedder_lib::ml::embedder::OnnxEmbedder, std::less<>> embedders;
  for (const auto model : config::all_models()) {
    auto embedder = tavo_embedder_lib::ml::embedder::OnnxEmbedder::create(
        config::model_path(dir, model), config::tokenizer_path(dir, model),
        config::max_length(model));
    if (!embedder) {
      std::fprintf(stderr, "daemon_reference: %s\n", embedder.error().message().c_str());
      return 1;
    }
    embedders.emplace(std::string(config::debug_name(model)), std::move(*embedder));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string name; std::getline(std::cin, name);) {
    const auto found = embedders.find(name);
    if (found == embedders.end()) {
      std::fprintf(stderr, "daemon_reference: no model named %s\n", name.c_str());
      return 1;
    }
    const auto start = Clock::now();
    auto vectors = found->second.embed(views);
    const double elapsed = seconds_since(start);
    if (!vectors) {
      std::fprintf(stderr, "daemon_reference: %s\n", vectors.error().message().c_str());
      return 1;
    }
    std::printf("%.6f\n", elapsed);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "load") return load(args[1]);
  if (args.size() == 3 && args[0] == "serve") return serve(args[1], args[2]);
  std::fprintf(stderr, "usage: daemon_reference load MODELS_DIR | serve MODELS_DIR TEXTS_FILE\n");
  return 2;
}
