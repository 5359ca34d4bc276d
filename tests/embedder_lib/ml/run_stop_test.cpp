// Stopping calls: what a request does to the run a RunStop holds, and embed and rerank calls
// stopped before they begin and while they run.
#include "embedder_lib/ml/run_stop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "embedder_lib/ml/embedder.h"
#include "embedder_lib/ml/embedder_impl.h"
#include "embedder_lib/ml/ort.h"
#include "embedder_lib/ml/ort_runtime.h"
#include "embedder_lib/ml/reranker.h"
#include "embedder_lib/ml/reranker_impl.h"
#include "embedder_lib/ml/run_split.h"
#include "engine_models.h"

namespace tavo_embedder_lib::ml {
namespace {

using testing_models::kDir;
using testing_models::kWordPiece;
using testing_models::probe;
using Vectors = std::vector<std::vector<float>>;
using Docs = std::vector<std::pair<std::string_view, std::string_view>>;

class RunStopTest : public testing_models::RuntimeTest {};

// A session over the runtime's C API, run with options the test owns, so that a test can hold a
// run's options registered with a stop without a run being in progress.
class BareSession {
 public:
  explicit BareSession(const std::string& model) {
    auto builder = SessionBuilder::create();  // opens the runtime
    EXPECT_TRUE(builder);
    const OrtApi& api = ort::loaded_api();
    OrtSessionOptions* options = nullptr;
    EXPECT_TRUE(ort::check(api.CreateSessionOptions(&options)));
    const OrtOwned<OrtSessionOptions> owned_options(options);
    OrtSession* session = nullptr;
    EXPECT_TRUE(
        ort::check(api.CreateSession(*ort::environment(), model.c_str(), options, &session)));
    session_ = OrtOwned<OrtSession>(session);
  }

  // Fresh options for a run.
  static OrtOwned<OrtRunOptions> run_options() {
    OrtRunOptions* raw = nullptr;
    EXPECT_TRUE(ort::check(ort::loaded_api().CreateRunOptions(&raw)));
    return OrtOwned<OrtRunOptions>(raw);
  }

  // One run of two rows of three tokens with `options`; the runtime's error when it fails.
  std::expected<void, Error> run(OrtRunOptions* options) const {
    const OrtApi& api = ort::loaded_api();
    std::vector<std::int64_t> ids = {101, 200, 102, 101, 201, 102};
    std::vector<std::int64_t> mask(ids.size(), 1);
    const std::int64_t shape[2] = {2, 3};
    OrtValue* raw[2] = {nullptr, nullptr};
    for (auto [data, out] : {std::pair{&ids, &raw[0]}, std::pair{&mask, &raw[1]}}) {
      EXPECT_TRUE(ort::check(api.CreateTensorWithDataAsOrtValue(
          *ort::cpu_memory_info(), data->data(), data->size() * sizeof(std::int64_t), shape, 2,
          ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, out)));
    }
    const OrtOwned<OrtValue> held[2] = {OrtOwned<OrtValue>(raw[0]), OrtOwned<OrtValue>(raw[1])};
    const char* inputs[2] = {"input_ids", "attention_mask"};
    const OrtValue* values[2] = {raw[0], raw[1]};
    const char* output_name = "last_hidden_state";
    OrtValue* output = nullptr;
    auto ok =
        ort::check(api.Run(session_.get(), options, inputs, values, 2, &output_name, 1, &output));
    const OrtOwned<OrtValue> held_output(output);
    return ok;
  }

 private:
  OrtOwned<OrtSession> session_;
};

TEST_F(RunStopTest, ARequestTerminatesTheRegisteredRunOnlyAndRefusesLaterOnes) {
  const BareSession session(probe("features-no-types"));
  {
    // Registered while the request comes: the run fails on the flag.
    RunStop stop;
    auto options = BareSession::run_options();
    auto registration = stop.register_run(options.get());
    ASSERT_TRUE(registration);
    stop.request();
    EXPECT_TRUE(stop.requested());
    EXPECT_FALSE(session.run(options.get())) << "the terminate flag was not set";
  }
  {
    // Dropped before the request: those options are left alone, and no run registers after it.
    RunStop stop;
    auto options = BareSession::run_options();
    { auto registration = stop.register_run(options.get()); }
    stop.request();
    stop.request();
    EXPECT_TRUE(session.run(options.get())) << "a dropped registration's options were touched";
    auto later = stop.register_run(options.get());
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), kStoppedMessage);
  }
  {
    // Without a request the registered run goes through.
    const RunStop stop;
    auto options = BareSession::run_options();
    auto registration = stop.register_run(options.get());
    EXPECT_TRUE(session.run(options.get()));
    EXPECT_FALSE(stop.requested());
  }
}

// Texts of `words` words each from the models' vocabulary, each different.
std::vector<std::string> texts_of(std::size_t count, std::size_t words) {
  static const char* kWords[] = {"the",   "quick", "brown", "fox",    "jumps",
                                 "lazy",  "dog",   "water", "people", "number",
                                 "sound", "first", "world", "search", "text"};
  constexpr std::size_t n = sizeof kWords / sizeof kWords[0];
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    for (std::size_t w = 0; w < words; ++w)
      t += std::string(w ? " " : "") + kWords[(i + w * w) % n];
    texts.push_back(std::move(t));
  }
  return texts;
}

// One engine call, as a test drives it: the model's lock, and the call with an optional stop
// and a run budget. The result is the vectors, or the scores in hit order, or the error.
struct EngineCall {
  const char* name;
  std::function<std::mutex&()> lock;
  std::function<std::expected<Vectors, Error>(const RunStop*, std::size_t budget)> call;
};

class StoppedCalls : public RunStopTest {
 protected:
  static constexpr std::size_t kCap = 64;

  static void SetUpTestSuite() {
    RunStopTest::SetUpTestSuite();
    auto e = embedder::OnnxEmbedder::create(kDir + "/bge-small/model.onnx", kWordPiece, kCap);
    ASSERT_TRUE(e) << e.error().message();
    embedder_ = new embedder::OnnxEmbedder(std::move(*e));
    auto r = reranker::OnnxReranker::create(kDir + "/bge-reranker-base/model.onnx",
                                            kDir + "/bge-reranker-base/tokenizer.json");
    ASSERT_TRUE(r) << r.error().message();
    reranker_ = new reranker::OnnxReranker(std::move(*r));
  }
  static void TearDownTestSuite() {
    delete embedder_;
    delete reranker_;
  }

  // Embed calls over `texts` and rerank calls of one query against them.
  static std::vector<EngineCall> calls(const std::vector<std::string_view>& texts, Docs& docs) {
    docs.clear();
    for (const auto t : texts) docs.emplace_back(t, t);
    return {
        {"embed", []() -> std::mutex& { return embedder_->impl().session_mutex; },
         [&texts](const RunStop* stop, std::size_t budget) {
           return embedder::embed_in_runs(*embedder_, texts, budget, stop);
         }},
        {"rerank", []() -> std::mutex& { return reranker_->impl().session_mutex; },
         [&docs](const RunStop* stop, std::size_t budget) -> std::expected<Vectors, Error> {
           auto hits = reranker::rerank_in_runs(*reranker_, "quick fox", docs, budget, stop);
           if (!hits) return std::unexpected(std::move(hits.error()));
           Vectors scores;
           for (const auto& hit : *hits) scores.push_back({hit.score});
           return scores;
         }},
    };
  }

  static embedder::OnnxEmbedder* embedder_;
  static reranker::OnnxReranker* reranker_;
};

embedder::OnnxEmbedder* StoppedCalls::embedder_ = nullptr;
reranker::OnnxReranker* StoppedCalls::reranker_ = nullptr;

TEST_F(StoppedCalls, AStopRequestedBeforeTheCallEndsItBeforeTokenizing) {
  // The second list is not UTF-8: a call that tokenized would fail on that instead. No run can
  // begin after the request either (a run's registration is refused, above).
  const std::vector<std::string_view> valid = {"hello world", "the quick brown fox"};
  const std::vector<std::string_view> invalid = {"hello", "\xff\xfe"};
  for (const auto* texts : {&valid, &invalid}) {
    Docs docs;
    for (const auto& c : calls(*texts, docs)) {
      SCOPED_TRACE(c.name);
      RunStop stop;
      stop.request();
      auto got = c.call(&stop, kTokenBudget);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), kStoppedMessage);
      EXPECT_EQ(got.error().chain().size(), 1u);
      // Without the stop the valid texts are answered and the others fail on their bytes.
      EXPECT_EQ(c.call(nullptr, kTokenBudget).has_value(), texts == &valid);
    }
  }
}

TEST_F(StoppedCalls, AStopFromAnotherThreadEndsARunningCallAndTheModelAnswersAsBefore) {
  // 2,048 texts past the cap: many runs of the budget, so the stop finds the call with runs done
  // and runs still to come, and lands in a run or between two.
  const auto owned = texts_of(2048, kCap + 8);
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  Docs docs;
  for (const auto& c : calls(texts, docs)) {
    SCOPED_TRACE(c.name);
    const auto undisturbed = c.call(nullptr, kTokenBudget);
    ASSERT_TRUE(undisturbed) << undisturbed.error().message();

    RunStop stop;
    auto running = std::async(std::launch::async, [&] { return c.call(&stop, kTokenBudget); });
    // The call holds the model's lock from its first run to its last: stop it once it does.
    while (running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (!c.lock().try_lock()) {
        stop.request();
        break;
      }
      c.lock().unlock();
      std::this_thread::yield();
    }
    auto stopped = running.get();
    ASSERT_TRUE(stop.requested()) << "the call ended before it was seen running";
    ASSERT_FALSE(stopped) << "the call finished in spite of the stop";
    EXPECT_EQ(stopped.error().message(), kStoppedMessage);

    auto after = c.call(nullptr, kTokenBudget);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after, *undisturbed);
  }
}

}  // namespace
}  // namespace tavo_embedder_lib::ml
