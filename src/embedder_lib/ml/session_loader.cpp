#include "embedder_lib/ml/session_loader.h"

#include <chrono>
#include <utility>

#include "embedder_lib/logging/log.h"
#include "embedder_lib/ml/load_report.h"

namespace tavo_embedder_lib::ml {
namespace {

constexpr const char* kTarget = "tavo_embedder_lib::ml::embedder";
constexpr int kIntraOpThreads = 4;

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
  auto session = std::move(*builder).load(model_path);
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
