// The in-process references for the daemon benchmark (bench/http/daemon.py):
//   load MODELS_DIR            seconds to load the four embedding models and the reranker as
//                              start-up does (the loaders in parallel, then the reranker)
//   embed MODELS_DIR TEXTS     median seconds of OnnxEmbedder::embed over the texts (one a line)
//                              for the bge-small models, int8 then fp32: "SmallInt8 0.0123"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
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

int embed(const std::string& dir, const std::string& texts_path) {
  std::vector<std::string> texts;
  std::ifstream in(texts_path);
  for (std::string line; std::getline(in, line);) texts.push_back(line);
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  for (const auto model : {config::EmbedderModel::SmallInt8, config::EmbedderModel::SmallFp32}) {
    auto embedder = tavo_embedder_lib::ml::embedder::OnnxEmbedder::create(
        config::model_path(dir, model), config::tokenizer_path(dir, model),
        config::max_length(model));
    if (!embedder) {
      std::fprintf(stderr, "daemon_reference: %s\n", embedder.error().message().c_str());
      return 1;
    }
    (void)embedder->embed(views);  // warm-up
    std::vector<double> samples;
    for (int i = 0; i < 15; ++i) {
      const auto start = Clock::now();
      if (!embedder->embed(views)) return 1;
      samples.push_back(seconds_since(start));
    }
    std::sort(samples.begin(), samples.end());
    std::printf("%s %.6f\n", std::string(config::debug_name(model)).c_str(),
                samples[samples.size() / 2]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "load") return load(args[1]);
  if (args.size() == 3 && args[0] == "embed") return embed(args[1], args[2]);
  std::fprintf(stderr, "usage: daemon_reference load MODELS_DIR | embed MODELS_DIR TEXTS_FILE\n");
  return 2;
}
