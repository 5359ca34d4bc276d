// encode_batch throughput on the benchmark corpus, and the resident memory a loaded tokenizer
// takes. Prints "texts_per_second rss_bytes". Usage: tokenize_bench TOKENIZER CORPUS
// TOKENIZERS_PARALLELISM selects one thread (false) or the pool.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "embedder_lib/ml/tokenize.h"

namespace {

// The second field of statm is resident pages, and multiplying by the page size gives bytes. If
// the file cannot be read, both fields stay 0.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tokenize_bench TOKENIZER CORPUS\n");
    return 2;
  }
  std::vector<std::string> texts;
  {
    std::ifstream in(argv[2]);
    std::string line;
    while (std::getline(in, line)) {
      // Each non-empty line is a JSON string literal decoded into the text; parse throws on a
      // malformed line.
      if (!line.empty()) texts.push_back(nlohmann::json::parse(line).get<std::string>());
    }
  }
  const std::vector<std::string_view> views(texts.begin(), texts.end());

  const long before = resident_bytes();
  auto tokenizer = tavo_embedder_lib::ml::tokenize::load_tokenizer(argv[1]);
  if (!tokenizer) {
    std::fprintf(stderr, "%s\n", tokenizer.error().message().c_str());
    return 1;
  }
  // Texts and views are loaded first, so this growth covers only the tokenizer.
  const long loaded = resident_bytes() - before;

  using clock = std::chrono::steady_clock;
  // Two untimed batches warm caches and any thread pool first.
  for (int i = 0; i < 2; ++i) {
    if (!tavo_embedder_lib::ml::tokenize::encode_batch(*tokenizer, views, 512)) return 1;
  }
  std::size_t rounds = 0;
  const auto start = clock::now();
  double elapsed = 0;
  // The loop runs at least 3 seconds and at least 3 batches, and elapsed includes the last batch.
  while (elapsed < 3.0 || rounds < 3) {
    auto arrays = tavo_embedder_lib::ml::tokenize::encode_batch(*tokenizer, views, 512);
    if (!arrays) return 1;
    ++rounds;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  }
  // Throughput is texts encoded over elapsed time: 5 rounds of 1000 texts in 3.2 s print 1563.
  std::printf("%.0f %ld\n", static_cast<double>(rounds * texts.size()) / elapsed, loaded);
  return 0;
}
