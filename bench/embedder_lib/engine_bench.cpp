// The engine beside a bare runtime run on the same input arrays, in one process:
//   engine_bench MODELS_DIR BGE_SMALL_TOKENIZER embed|rerank|load|memory|large|split [TEXTS]
// (one part per process, so one part's freed memory does not count in the next; TEXTS changes
// the number of texts of `large`, for trying settings quickly).
// MODELS_DIR holds models of the real shapes (tools/gen_test_models.py --real). Figures:
//   engine.MODEL.overhead      embed / rerank time, with a stop that is never requested as the
//                              daemon passes one, over the bare run's time (medians, interleaved)
//   engine.load_all            load_all_embedders wall time over the slowest single load
//   engine.resident_after_load resident memory with all five models loaded over their file sizes
//   engine.large_call.peak_rss  peak resident memory during a call of 2,000 texts of 1,000 words
//                               on bge-base fp32, above the resident memory after its load, over 1
//                               GB
//   engine.large_call.idle_rss  resident memory 2 s after that call, above the same, over 256 MB
//   engine.split_call           256 texts of 100 words on bge-small fp32: the call in one run over
//                               the call as it runs (times, so higher is better)
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../process_status.h"
#include "embedder_lib/api/stats.h"
#include "embedder_lib/config.h"
#include "embedder_lib/ml/embedder.h"
#include "embedder_lib/ml/embedder_impl.h"
#include "embedder_lib/ml/ort.h"
#include "embedder_lib/ml/reranker.h"
#include "embedder_lib/ml/reranker_impl.h"
#include "embedder_lib/ml/run_stop.h"
#include "embedder_lib/ml/tokenize.h"
#include "embedder_lib/state.h"

namespace {

using namespace tavo_embedder_lib;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 21;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(std::expected<T, Error> value, const std::string& what) {
  if (!value) die(what + ": " + value.error().message());
  return std::move(*value);
}

double ms(const std::function<void()>& fn) {
  const auto t = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// English-like text of `words` words drawn from a fixed list.
std::string text_of(std::size_t words, std::size_t seed) {
  // Words of both generated vocabularies and of the real bge-small one, so a word is a token.
  static const char* kWords[] = {"the", "model", "search", "quick", "brown", "fox", "jumps",
                                 "lazy", "dog", "document", "query", "embedding", "text",
                                 "rerank", "word", "with", "and", "people", "water", "number",
                                 "sound", "first", "time", "way", "long", "day", "world"};
  constexpr std::size_t n = sizeof kWords / sizeof kWords[0];
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) out += i % 17 == 0 ? ". " : " ";
    out += kWords[(seed * 7919 + i * 31 + i / 5) % n];
  }
  return out;
}

// The bare run: the same three (or two) tensors, run on the model's own session (so that no
// second set of runtime threads competes with it) and the output read.
double bare_run(const ml::Session& session, const ml::tokenize::InputArrays& a, bool types,
                const char* output) {
  return ms([&] {
    const auto& ids = a.input_ids;
    auto t_ids = must(ml::Tensor::from_i64(ids.data, ids.rows, ids.cols), "ids");
    auto t_mask = must(ml::Tensor::from_i64(a.attention_mask.data, ids.rows, ids.cols), "mask");
    auto t_types = must(ml::Tensor::from_i64(a.token_type_ids.data, ids.rows, ids.cols), "types");
    ml::Input inputs[] = {{"input_ids", &t_ids}, {"attention_mask", &t_mask},
                          {"token_type_ids", &t_types}};
    auto out = must(session.run(std::span<const ml::Input>(inputs, types ? 3 : 2)), "bare run");
    auto read = must(out.read_f32(output), "bare output");
    if (read.data.empty()) die("empty output");
  });
}

void report_overhead(const std::string& name, const std::vector<double>& ours,
                     const std::vector<double>& bare) {
  const double o = median(ours), b = median(bare);
  std::printf("engine.%s.overhead: %.1f ms (%.3f x bare-ort)\n", name.c_str(), o, o / b);
  std::fflush(stdout);
}

// Medians of kRuns interleaved runs of ours and the bare run (which times itself), alternating
// which goes first. Both run one after the other on one session, as the engine's calls do.
void compare(const std::string& name, const std::function<void()>& ours_fn,
             const std::function<double()>& bare_fn) {
  std::vector<double> ours, bare;
  for (int i = 0; i < kRuns; ++i) {
    if (i % 2) ours.push_back(ms(ours_fn));
    bare.push_back(bare_fn());
    if (i % 2 == 0) ours.push_back(ms(ours_fn));
  }
  report_overhead(name, ours, bare);
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void embed_overhead(const std::string& dir, const std::string& small_tokenizer) {
  // --- embed: 32 texts of about 128 tokens, each model against its bare run ---
  std::vector<std::string> owned;
  for (std::size_t i = 0; i < 32; ++i) owned.push_back(text_of(120, i));
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  auto tokenizer = must(ml::tokenize::load_tokenizer(small_tokenizer), "tokenizer");

  struct EmbedCase {
    const char* name;
    config::EmbedderModel model;
  };
  const EmbedCase cases[] = {{"bge_small_int8", config::EmbedderModel::SmallInt8},
                             {"bge_small_fp32", config::EmbedderModel::SmallFp32},
                             {"bge_base_int8", config::EmbedderModel::BaseInt8},
                             {"bge_base_fp32", config::EmbedderModel::BaseFp32}};
  for (const auto& c : cases) {
    const std::string path = config::model_path(dir, c.model);
    const std::size_t cap = 128;  // the texts stay below every model's cap
    auto embedder = must(ml::embedder::OnnxEmbedder::create(path, small_tokenizer, cap), path);
    const ml::Session& session = embedder.impl().session;
    const auto arrays = must(ml::tokenize::encode_batch(tokenizer, texts, cap), "encode");
    std::fprintf(stderr, "%s: %zu x %zu tokens\n", c.name, arrays.input_ids.rows,
                 arrays.input_ids.cols);
    const ml::RunStop stop;
    (void)embedder.embed(texts, &stop);  // warm-up, both sides
    bare_run(session, arrays, true, "last_hidden_state");
    compare(c.name, [&] { must(embedder.embed(texts, &stop), "embed"); },
            [&] { return bare_run(session, arrays, true, "last_hidden_state"); });
  }
}

void rerank_overhead(const std::string& dir) {
  // --- rerank: one query, 50 documents of about 200 tokens ---
  {
    const std::string model = config::reranker_model_path(dir);
    const std::string tok_path = config::reranker_tokenizer_path(dir);
    auto reranker = must(ml::reranker::OnnxReranker::create(model, tok_path), model);
    const ml::Session& session = reranker.impl().session;
    auto rtok = must(ml::tokenize::load_tokenizer(tok_path), "reranker tokenizer");
    const std::string query = text_of(12, 99);
    std::vector<std::string> doc_texts, ids;
    for (std::size_t i = 0; i < 50; ++i) {
      doc_texts.push_back(text_of(185, 1000 + i));
      ids.push_back("doc" + std::to_string(i));
    }
    std::vector<std::pair<std::string_view, std::string_view>> docs, pairs;
    for (std::size_t i = 0; i < 50; ++i) {
      docs.emplace_back(ids[i], doc_texts[i]);
      pairs.emplace_back(query, doc_texts[i]);
    }
    const auto arrays = must(ml::tokenize::encode_pairs(rtok, pairs, 512), "encode pairs");
    std::fprintf(stderr, "bge_reranker_base: %zu x %zu tokens\n", arrays.input_ids.rows,
                 arrays.input_ids.cols);
    const ml::RunStop stop;
    (void)reranker.rerank(query, docs, &stop);
    bare_run(session, arrays, false, "logits");
    compare("bge_reranker_base", [&] { must(reranker.rerank(query, docs, &stop), "rerank"); },
            [&] { return bare_run(session, arrays, false, "logits"); });
  }
}

// Runs `fn` in a child process of its own, so that it meets the memory of a freshly started
// daemon rather than pages an earlier load freed; returns the milliseconds the child timed.
double ms_in_child(const std::function<void()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    if (!getenv("ORT_DYLIB_PATH")) setenv("ORT_DYLIB_PATH", TAVO_ORT_RUNTIME, 1);
    ml::init_ort_environment();
    const double took = ms(fn);
    const bool sent = ::write(fds[1], &took, sizeof took) == static_cast<ssize_t>(sizeof took);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  double took = 0;
  const bool read_whole = ::read(fds[0], &took, sizeof took) == static_cast<ssize_t>(sizeof took);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!read_whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a load in a child failed");
  return took;
}

void load_all(const std::string& dir) {
  // --- load_all_embedders against the slowest single load: each load in a fresh process,
  // medians of interleaved rounds ---
  constexpr int kLoadRounds = 5;
  const auto models = config::all_models();
  std::vector<std::vector<double>> single(models.size());
  std::vector<double> all;
  for (int round = 0; round < kLoadRounds; ++round) {
    for (std::size_t m = 0; m < models.size(); ++m) {
      single[m].push_back(ms_in_child([&] {
        must(ml::embedder::OnnxEmbedder::create(config::model_path(dir, models[m]),
                                                config::tokenizer_path(dir, models[m]),
                                                config::max_length(models[m])),
             "single load");
      }));
    }
    all.push_back(ms_in_child([&] {
      const auto loaded = state::load_all_embedders(dir);
      if (loaded.size() != 4) die("load_all_embedders loaded " + std::to_string(loaded.size()));
    }));
  }
  double slowest = 0;
  for (std::size_t m = 0; m < models.size(); ++m) {
    std::fprintf(stderr, "single load %s: %.1f ms\n", config::model_path(dir, models[m]).c_str(),
                 median(single[m]));
    slowest = std::max(slowest, median(single[m]));
  }
  const double all_ms = median(all);
  std::printf("engine.load_all: %.1f ms (%.3f x slowest-single-load)\n", all_ms, all_ms / slowest);
}

void memory(const std::string& dir) {
  // --- resident memory with the five models loaded ---
  const auto loaded = state::load_all_embedders(dir);
  if (loaded.size() != 4) die("load_all_embedders loaded " + std::to_string(loaded.size()));
  auto reranker = state::load_reranker(dir);
  if (!reranker) die("the reranker did not load");
  std::uint64_t files = file_size(config::reranker_model_path(dir));
  for (const auto model : config::all_models()) files += file_size(config::model_path(dir, model));
  const double rss_mb = api::stats::get_process_memory() / 1048576.0;
  const double files_mb = files / 1048576.0;
  std::printf("engine.resident_after_load: %.1f MB (%.3f x model-files %.1f MB)\n", rss_mb,
              rss_mb / files_mb, files_mb);
}

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes.
std::uint64_t status_bytes(std::string_view field) {
  if (const auto bytes = tavo_bench::status_bytes(field)) return *bytes;
  die("no " + std::string(field) + " in /proc/self/status");
}

void large_call(const std::string& dir, std::size_t count) {
  // --- one call of many long texts on the largest model: peak and idle memory above the load ---
  const auto model = config::EmbedderModel::BaseFp32;
  auto embedder = must(ml::embedder::OnnxEmbedder::create(config::model_path(dir, model),
                                                          config::tokenizer_path(dir, model),
                                                          config::max_length(model)),
                       "bge-base fp32");
  std::vector<std::string> owned;
  for (std::size_t i = 0; i < count; ++i) owned.push_back(text_of(1000, i));
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  const std::uint64_t loaded = status_bytes("VmRSS");
  // Writing 5 resets the peak (VmHWM) to the present resident size.
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) die("cannot reset the peak RSS");
  const double took = ms([&] {
    const auto vectors = must(embedder.embed(texts), "large embed");
    if (vectors.size() != count) die("large embed gave " + std::to_string(vectors.size()));
  });
  const std::uint64_t peak = status_bytes("VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::uint64_t idle = status_bytes("VmRSS");
  constexpr double kMb = 1048576.0;
  std::fprintf(stderr, "large call: %zu texts in %.1f s; after load %.1f MB\n", count, took / 1000,
               loaded / kMb);
  const double peak_mb = (peak > loaded ? peak - loaded : 0) / kMb;
  const double idle_mb = (idle > loaded ? idle - loaded : 0) / kMb;
  std::printf("engine.large_call.peak_rss: %.1f MB (%.3f x 1GB)\n", peak_mb, peak_mb / 1024);
  std::printf("engine.large_call.idle_rss: %.1f MB (%.3f x 256MB)\n", idle_mb, idle_mb / 256);
}

void split_call(const std::string& dir) {
  // --- 256 texts of 100 words: the call as it runs against the same call in one run ---
  constexpr int kSplitRuns = 11;
  const auto model = config::EmbedderModel::SmallFp32;
  auto embedder = must(ml::embedder::OnnxEmbedder::create(config::model_path(dir, model),
                                                          config::tokenizer_path(dir, model),
                                                          config::max_length(model)),
                       "bge-small fp32");
  std::vector<std::string> owned;
  for (std::size_t i = 0; i < 256; ++i) owned.push_back(text_of(100, i));
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  const ml::RunStop stop;
  const auto split = [&] { must(embedder.embed(texts, &stop), "embed"); };
  const auto whole = [&] {
    must(ml::embedder::embed_in_runs(embedder, texts, std::numeric_limits<std::size_t>::max(),
                                     &stop),
         "embed in one run");
  };
  split();  // warm-up, both forms
  whole();
  std::vector<double> ours, one_run;
  for (int i = 0; i < kSplitRuns; ++i) {
    if (i % 2) ours.push_back(ms(split));
    one_run.push_back(ms(whole));
    if (i % 2 == 0) ours.push_back(ms(split));
  }
  const double o = median(ours), w = median(one_run);
  std::printf("engine.split_call: %.1f ms (%.3f x one-run)\n", o, w / o);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    die("usage: engine_bench MODELS_DIR BGE_SMALL_TOKENIZER "
        "embed|rerank|load|memory|large|split [TEXTS]");
  }
  const std::string dir = argv[1];
  const std::string small_tokenizer = argv[2];
  const std::string_view part = argv[3];
  if (!getenv("ORT_DYLIB_PATH")) setenv("ORT_DYLIB_PATH", TAVO_ORT_RUNTIME, 1);
  // The load figures fork before the runtime exists: each child starts it afresh.
  if (part != "load") ml::init_ort_environment();
  if (part == "embed") {
    embed_overhead(dir, small_tokenizer);
  } else if (part == "rerank") {
    rerank_overhead(dir);
  } else if (part == "load") {
    load_all(dir);
  } else if (part == "memory") {
    memory(dir);
  } else if (part == "large") {
    large_call(dir, argc == 5 ? std::stoul(argv[4]) : 2000);
  } else if (part == "split") {
    split_call(dir);
  } else {
    die("unknown part " + std::string(part));
  }
  return 0;
}
