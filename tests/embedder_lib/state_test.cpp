/*
 * Tests loading of the four embedder models and the reranker from the test model files, and the
 * progress figures that a load_all_embedders run leaves behind. Suite setup points ORT_DYLIB_PATH
 * at the test runtime and sends warnings to stderr before any load, so that tests can capture
 * them. SmallOnlyDir gives a directory where only the small models can load. Progress is read
 * right after each run, since a later run replaces models_done.
 */
#include "embedder_lib/state.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embedder_lib/download_progress.h"
#include "warn_lines.h"

namespace tavo_embedder_lib::state {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kModels = TAVO_TEST_MODELS_DIR;

class StateTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The death test instead sets its own runtime path
  // inside its child process.
  static void SetUpTestSuite() {
    setenv("ORT_DYLIB_PATH", TAVO_ORT_RUNTIME, 1);
    testing_logs::route_warnings_to_stderr();
  }
};

// A models directory linked to the generated files, without the two bge-base model files.
struct SmallOnlyDir {
  // The process id keeps concurrent test processes out of each other's directory. The base
  // directory gets only the tokenizer link, so both base loads fail at the ONNX model file.
  SmallOnlyDir() : path(fs::temp_directory_path() / ("models-" + std::to_string(::getpid()))) {
    fs::create_directories(path / "bge-small");
    fs::create_directories(path / "bge-base");
    for (const char* f : {"model.onnx", "model.int8.onnx", "tokenizer.json"}) {
      fs::create_symlink(fs::path(kModels) / "bge-small" / f, path / "bge-small" / f);
    }
    fs::create_symlink(fs::path(kModels) / "bge-base/tokenizer.json", path / "bge-base/tokenizer.json");
  }
  ~SmallOnlyDir() { fs::remove_all(path); }
  fs::path path;
};

// Each model must embed one text into 32 values. last_loaded is only checked to be one of the
// descriptions, since the test does not fix which model finishes last.
TEST_F(StateTest, AllFourModelsLoad) {
  auto loaded = load_all_embedders(kModels);
  EXPECT_EQ(loaded.size(), 4u);
  for (const auto model : config::all_models()) {
    ASSERT_TRUE(loaded.contains(model)) << config::debug_name(model);
    auto v = loaded.at(model).embed(std::vector<std::string_view>{"hello world"});
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->at(0).size(), 32u);
  }
  const auto progress = download::get_model_load_progress();
  EXPECT_EQ(progress.models_done, 4u);
  EXPECT_EQ(progress.models_total, 4u);
  std::set<std::string> descriptions;
  for (const auto model : config::all_models()) descriptions.insert(config::model_description(model));
  EXPECT_TRUE(descriptions.contains(progress.last_loaded)) << progress.last_loaded;
}

// Each failed base model must give two warnings: the load_embedder line with its nested cause, and
// the FAILED line naming the model description. No output may mention bge-small, models_total
// stays 4, and models_done counts only the two successes.
TEST_F(StateTest, MissingBaseFilesLeaveTheSmallModelsAndTwoWarningPairs) {
  const SmallOnlyDir dir;
  const std::string d = dir.path.string();
  testing::internal::CaptureStderr();
  auto loaded = load_all_embedders(d);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_TRUE(loaded.contains(EmbedderModel::SmallInt8));
  EXPECT_TRUE(loaded.contains(EmbedderModel::SmallFp32));
  for (const auto model : {EmbedderModel::BaseInt8, EmbedderModel::BaseFp32}) {
    const std::string path = config::model_path(d, model);
    EXPECT_THAT(err, HasSubstr("Failed to load embedder from " + path +
                               ": Failed to load ONNX model from " + path + "\n"));
    EXPECT_THAT(err, HasSubstr("[embedderd] FAILED to load model: " +
                               config::model_description(model) + " after "));
  }
  EXPECT_THAT(err, Not(HasSubstr("bge-small")));
  const auto progress = download::get_model_load_progress();
  EXPECT_EQ(progress.models_done, 2u);
  EXPECT_EQ(progress.models_total, 4u);
}

// The scoped run loads the two small models so that last_loaded is set before the run that loads
// nothing.
TEST_F(StateTest, ARunWhereNothingLoadsResetsTheCountButKeepsTheLastLoaded) {
  { const SmallOnlyDir dir; ASSERT_EQ(load_all_embedders(dir.path.string()).size(), 2u); }
  const auto before = download::get_model_load_progress();
  ASSERT_FALSE(before.last_loaded.empty());
  auto loaded = load_all_embedders("/nonexistent-models-dir");
  EXPECT_TRUE(loaded.empty());
  const auto after = download::get_model_load_progress();
  EXPECT_EQ(after.models_done, 0u);
  EXPECT_EQ(after.models_total, 4u);
  EXPECT_EQ(after.last_loaded, before.last_loaded);
}

// With a missing tokenizer, the warning names only the tokenizer failure as its cause. The second
// call, with the real tokenizer, shows that the model file itself loads.
TEST_F(StateTest, LoadEmbedderWarnsWithTheOutermostMessageOnly) {
  const std::string missing_tok = "/nonexistent/tokenizer.json";
  const std::string model = kModels + "/bge-small/model.onnx";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_embedder(model, missing_tok, 128));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Failed to load embedder from " + model +
                             ": Failed to load tokenizer from " + missing_tok + "\n"));
  EXPECT_TRUE(load_embedder(model, kModels + "/bge-small/tokenizer.json", 128));
}

// Reranker paths are built from the models directory. An empty document still yields a hit, giving
// one hit per document. Under "/m" the reported cause is the tokenizer.
TEST_F(StateTest, LoadRerankerUsesTheModelsDirectoryLayout) {
  auto reranker = load_reranker(kModels);
  ASSERT_TRUE(reranker);
  const std::vector<std::pair<std::string_view, std::string_view>> docs = {
      {"x", "the quick brown fox"}, {"y", ""}};
  auto hits = reranker->rerank("quick fox", docs);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(hits->size(), 2u);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_reranker("/m"));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Failed to load reranker from /m/bge-reranker-base/model.onnx: "
                        "Failed to load tokenizer from /m/bge-reranker-base/tokenizer.json\n"));
}

// The threadsafe style runs the child as a fresh run of the test binary, so its setenv never
// reaches the parent. Exit code 0 means loading returned empty instead of ending the process, and
// stderr must hold the runtime failure.
TEST(StateDeathTest, AnUnusableRuntimeEndsEachLoaderThreadWithoutALine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so", 1);
        auto loaded = load_all_embedders(kModels);
        std::exit(loaded.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "Failed to load the ONNX Runtime library");
}

}  // namespace
}  // namespace tavo_embedder_lib::state
