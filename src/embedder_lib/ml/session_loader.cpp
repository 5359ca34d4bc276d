#include "embedder_lib/ml/session_loader.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "embedder_lib/logging/log.h"
#include "embedder_lib/ml/load_report.h"
#include "embedder_lib/native_thread.h"
#include "embedder_lib/thread_priority.h"

namespace tavo_embedder_lib::ml {
namespace {

constexpr const char* kTarget = "tavo_embedder_lib::ml::embedder";
constexpr int kIntraOpThreads = 4;
// The stack of the thread that creates a session: the system's default.
constexpr std::size_t kCreatorStack = 8 * 1024 * 1024;

// The runtime starts a session's intra-op threads while it creates the session, and each starts
// with its creator's nice value. So the session is created on a short-lived thread that first
// raises its own nice value; the caller's stays as it was. A nice value the system refuses costs
// a warning and the session runs at the caller's priority.
std::expected<Session, Error> load_at_inference_priority(SessionBuilder builder,
                                                         const std::string& model_path) {
  std::optional<std::expected<Session, Error>> loaded;
  std::exception_ptr failure;
  auto creator = NativeThread::start(kCreatorStack, [&] {
    try {
      if (auto raised = raise_thread_nice(kInferenceNiceIncrement); !raised) {
        TAVO_WARN(kTarget, "[embedder] inference threads keep the daemon's priority: {}",
                  raised.error().message());
      }
      loaded.emplace(std::move(builder).load(model_path));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (!creator)
    return std::unexpected(std::move(creator.error()).context("Failed to start a thread"));
  if (auto joined = creator->join(); !joined) return std::unexpected(std::move(joined.error()));
  if (failure) std::rethrow_exception(failure);
  return std::move(*loaded);
}

}  // namespace

std::expected<Session, Error> open_session(const std::string& model_path, StepLines lines) {
  const bool written = lines == StepLines::Written;
  using Clock = std::chrono::steady_clock;

  const auto tb = Clock::now();
  if (written) TAVO_INFO(kTarget, "[embedder] calling Session::builder()...");
  auto builder = SessionBuilder::create();
  if (!builder) return std::unexpected(std::move(builder.error()));
  if (written) {
    TAVO_INFO(kTarget, "[embedder] Session::builder() done in {:.1f}s", seconds_since(tb));
  }

  const auto ti = Clock::now();
  if (written) TAVO_INFO(kTarget, "[embedder] setting intra_threads={}...", kIntraOpThreads);
  if (auto ok = builder->set_intra_op_threads(kIntraOpThreads); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (written) {
    TAVO_INFO(kTarget, "[embedder] with_intra_threads done in {:.1f}s", seconds_since(ti));
  }

  // A memory pattern is one block per input shape, taken from the arena beside the buffers the
  // shape's first run left there, so it roughly doubles the arena of every long run; without it
  // the runs take their buffers from the arena one by one at no measurable cost.
  if (auto ok = builder->disable_memory_pattern(); !ok)
    return std::unexpected(std::move(ok.error()));
  const auto tc = Clock::now();
  if (written) TAVO_INFO(kTarget, "[embedder] calling commit_from_file({})...", model_path);
  auto session = load_at_inference_priority(std::move(*builder), model_path);
  if (!session) {
    return std::unexpected(
        std::move(session.error()).context("Failed to load ONNX model from " + model_path));
  }
  if (written) {
    TAVO_INFO(kTarget, "[embedder] commit_from_file done in {:.1f}s", seconds_since(tc));
  }
  return std::move(*session);
}

}  // namespace tavo_embedder_lib::ml
