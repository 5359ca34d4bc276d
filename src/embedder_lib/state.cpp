// Start-up model loading: each embedding model on its own thread, collected over one channel.
#include "embedder_lib/state.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "embedder_lib/download_progress.h"
#include "embedder_lib/logging/log.h"
#include "embedder_lib/ml/load_report.h"
#include "embedder_lib/ml/ort.h"
#include "embedder_lib/native_thread.h"

namespace tavo_embedder_lib::state {
namespace {

// Log target of the two load helpers; the next is the target of the start-up progress lines.
constexpr const char* kStateTarget = "tavo_embedder_lib::state";
constexpr const char* kStartupTarget = "tavo_embedderd";
// 2 MiB, the stack size each loader thread is started with.
constexpr std::size_t kLoaderStack = 2 * 1024 * 1024;

// The job's abnormal end, which its caller treats as fatal.
[[noreturn]] void fail_job(const std::string& what, const Error& error) {
  // The text is `what`, ": " and the error's message, as in "Failed to start a model loading
  // thread: " followed by the OS error.
  throw std::runtime_error(what + ": " + error.message());
}

}  // namespace

std::optional<OnnxEmbedder> load_embedder(const std::string& model_path,
                                          const std::string& tokenizer_path,
                                          std::size_t max_length) {
  // The result is an expected; a failure is logged and turned into nullopt, so callers see only
  // absence.
  auto embedder = OnnxEmbedder::create(model_path, tokenizer_path, max_length);
  if (!embedder) {
    TAVO_WARN(kStateTarget, "Failed to load embedder from {}: {}", model_path,
              embedder.error().message());
    return std::nullopt;
  }
  TAVO_INFO(kStateTarget, "Loaded embedder from {}", model_path);
  return std::move(*embedder);
}

std::optional<OnnxReranker> load_reranker(const std::string& models_dir) {
  // Both paths derive from `models_dir` alone.
  const std::string model_path = config::reranker_model_path(models_dir);
  const std::string tokenizer_path = config::reranker_tokenizer_path(models_dir);
  auto reranker = OnnxReranker::create(model_path, tokenizer_path);
  if (!reranker) {
    TAVO_WARN(kStateTarget, "Failed to load reranker from {}: {}", model_path,
              reranker.error().message());
    return std::nullopt;
  }
  TAVO_INFO(kStateTarget, "Loaded reranker from {}", model_path);
  return std::move(*reranker);
}

void embedder_loader_thread(Sender<LoadedEmbedder> sender, std::string models_dir,
                            EmbedderModel model) {
  const std::string model_path = config::model_path(models_dir, model);
  const std::string tokenizer_path = config::tokenizer_path(models_dir, model);
  std::string description = config::model_description(model);
  TAVO_INFO(kStartupTarget, "[embedderd] START loading model: {}", description);
  // A steady clock, so a change of wall-clock time cannot distort the elapsed seconds.
  const auto tl = std::chrono::steady_clock::now();
  auto embedder = load_embedder(model_path, tokenizer_path, config::max_length(model));
  // A failed load sends nothing; the thread returns and its copy of the sender goes with it, so
  // the collector stops counting on it.
  if (!embedder) {
    TAVO_WARN(kStartupTarget, "[embedderd] FAILED to load model: {} after {:.1f}s", description,
              ml::seconds_since(tl));
    return;
  }
  // Taken before the progress update and the log line, so the DONE line and the message report the
  // same duration, which excludes them.
  const float seconds = ml::seconds_since(tl);
  download::model_loaded(description);
  TAVO_INFO(kStartupTarget, "[embedderd] DONE loading model: {} in {:.1f}s", description,
            seconds);
  // A receiver that is gone drops the model with the message.
  sender.send(LoadedEmbedder{model, std::move(*embedder), std::move(description), seconds});
}

EmbedderMap load_all_embedders(std::string models_dir) {
  const auto models = config::all_models();
  // The progress learns the total before any loader starts, so each model_loaded call counts
  // against it.
  download::start_model_loading(static_cast<std::uint32_t>(models.size()));
  const auto ta = std::chrono::steady_clock::now();
  TAVO_INFO(kStartupTarget, "[embedderd] Starting parallel load of {} models", models.size());
  // Initialised on this thread before any loader thread starts.
  ml::init_ort_environment();

  EmbedderMap loaded;
  std::vector<NativeThread> threads;
  threads.reserve(models.size());
  {
    // Each loader gets its own copy of `sender`; the loop below ends when recv returns nothing,
    // which the code relies on happening once every copy is gone.
    auto [sender, receiver] = make_channel<LoadedEmbedder>();
    for (const EmbedderModel model : models) {
      auto thread = NativeThread::start(
          kLoaderStack, [sender, dir = models_dir, model]() mutable {
            embedder_loader_thread(std::move(sender), std::move(dir), model);
          });
      // Threads already started finish on their own; the handles wait for them on the way out.
      if (!thread) fail_job("Failed to start a model loading thread", thread.error());
      threads.push_back(std::move(*thread));
    }
    { auto own = std::move(sender); }  // only the loaders' ends are left

    // Models arrive in the order they finish, not in catalogue order, and a model that failed
    // never arrives.
    while (auto message = receiver.recv()) {
      TAVO_INFO(kStartupTarget, "[embedderd] collected model {} ({:.1f}s)", message->description,
                message->seconds);
      // insert_or_assign keeps the last message if a model were sent twice.
      loaded.insert_or_assign(message->model, std::move(message->embedder));
    }
  }
  // Joined only after the channel scope has closed, so each thread is waited for even though its
  // model has already been collected.
  for (NativeThread& thread : threads) {
    if (auto joined = thread.join(); !joined) {
      fail_job("Failed to wait for a model loading thread", joined.error());
    }
  }
  // The count is of models that loaded: 3 when one of four fails.
  TAVO_INFO(kStartupTarget, "[embedderd] All {} models loaded in {:.1f}s total", loaded.size(),
            ml::seconds_since(ta));
  return loaded;
}

}  // namespace tavo_embedder_lib::state
