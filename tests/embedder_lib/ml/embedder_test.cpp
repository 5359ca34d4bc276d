/*
 * Checks OnnxEmbedder against generated probe models and the catalogue models: which output it
 * reads, how vectors are taken from it, how texts are grouped into runs under a token budget, how
 * failures are reported, and how calls share a model's session lock. The helpers arrays_for,
 * first_token_features and summed_features rebuild, from the tokenizer's own arrays, what each
 * probe should emit. Expected vectors therefore follow from the input rather than being written
 * out. Every test loads through load, which fails the test and throws when a model does not load.
 */
#include "embedder_lib/ml/embedder.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embedder_lib/ml/embedder_impl.h"
#include "embedder_lib/ml/run_split.h"
#include "embedder_lib/ml/tokenize.h"
#include "engine_models.h"

namespace tavo_embedder_lib::ml::embedder {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_models::kDir;
using testing_models::kWordPiece;
using testing_models::probe;
using Vectors = std::vector<std::vector<float>>;

// Inherits the suite set-up that points the runtime look-up at the built library before any
// session exists.
class EmbedderTest : public testing_models::RuntimeTest {};

// Loads a model with the shared WordPiece tokenizer and a default cap of 128. The EXPECT records
// the load error's message, and the throw ends the test before the missing value is moved out.
OnnxEmbedder load(const std::string& model, std::size_t max_length = 128,
                  const std::string& tokenizer = kWordPiece) {
  auto e = OnnxEmbedder::create(model, tokenizer, max_length);
  EXPECT_TRUE(e) << model << ": " << (e ? "" : e.error().message());
  if (!e) throw std::runtime_error("model did not load");
  return std::move(*e);
}

// Two texts of 4 and 7 tokens, so the first row is padded to 7 columns and its mask ends in zeros.
const std::vector<std::string_view> kTexts = {"hello world", "the quick brown fox jumps"};

// The arrays the model is fed for `texts`, as the tokenizer makes them.
tokenize::InputArrays arrays_for(const std::vector<std::string_view>& texts, std::size_t cap) {
  // Same tokenizer file and cap as the embedder, so these arrays are the ones the model is fed;
  // cols is the padded length of the longest row.
  auto tok = tokenize::load_tokenizer(kWordPiece);
  auto arrays = tokenize::encode_batch(*tok, texts, cap);
  EXPECT_TRUE(arrays);
  return std::move(*arrays);
}

// The probes' per-token features of row i at position 0: id, mask, type id, position, tokens.
Vectors first_token_features(const tokenize::InputArrays& a) {
  Vectors out;
  for (std::size_t i = 0; i < a.input_ids.rows; ++i) {
    float count = 0;
    // Counts only real tokens: padding has mask 0, so it adds nothing.
    for (std::size_t j = 0; j < a.input_ids.cols; ++j) count += a.attention_mask.data[i * a.input_ids.cols + j];
    const std::size_t at = i * a.input_ids.cols;
    out.push_back({float(a.input_ids.data[at]), float(a.attention_mask.data[at]),
                   float(a.token_type_ids.data[at]), 0.0f, count});
  }
  return out;
}

// The features summed over every position of each row.
Vectors summed_features(const tokenize::InputArrays& a) {
  Vectors out;
  const std::size_t cols = a.input_ids.cols;
  for (std::size_t i = 0; i < a.input_ids.rows; ++i) {
    std::vector<float> v(5, 0.0f);
    float count = 0;
    for (std::size_t j = 0; j < cols; ++j) count += a.attention_mask.data[i * cols + j];
    for (std::size_t j = 0; j < cols; ++j) {
      v[0] += a.input_ids.data[i * cols + j];
      v[1] += a.attention_mask.data[i * cols + j];
      v[2] += a.token_type_ids.data[i * cols + j];
      v[3] += float(j);
      v[4] += count;
    }
    out.push_back(v);
  }
  return out;
}

TEST_F(EmbedderTest, OutputChoiceAndVectorsFollowTheModel) {
  struct Case {
    const char* probe;
    const char* output;
    bool pooling;
    bool types;
    bool summed;  // vectors are the "embeddings" rows rather than the first token
  };
  // Output names follow the rules checked in model_facts_test: "embeddings" first, then
  // "last_hidden_state", then the first output. Only the "embeddings" model is read without
  // pooling.
  const Case cases[] = {
      {"features", "last_hidden_state", true, true, false},
      {"features-no-types", "last_hidden_state", true, false, false},
      {"features-then-embeddings", "embeddings", false, true, true},
      {"sum-then-features", "last_hidden_state", true, true, false},
      {"first-of-two", "token_features", true, true, false},
  };
  const auto arrays = arrays_for(kTexts, 128);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe);
    const OnnxEmbedder e = load(probe(c.probe));
    EXPECT_EQ(e.impl().output_name, c.output);
    EXPECT_EQ(e.impl().pooling, c.pooling);
    EXPECT_EQ(e.impl().has_token_type_ids, c.types);
    // 128 is load's default cap, passed through unchanged.
    EXPECT_EQ(e.impl().max_length, 128u);
    auto got = e.embed(kTexts);
    ASSERT_TRUE(got) << got.error().message();
    // Pooling models give position 0 of the chosen output, while the embeddings model gives its
    // rows as they are.
    EXPECT_EQ(*got, c.summed ? summed_features(arrays) : first_token_features(arrays));
  }
}

TEST_F(EmbedderTest, HiddenDimFollowsThePathTextOnly) {
  // The directory name contains "small", so a copy of the base model placed under it is read as
  // small by hidden_dim_for_path.
  const fs::path dir = fs::temp_directory_path() / ("small-disk-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bge-base");
  fs::copy_file(kDir + "/bge-base/model.onnx", dir / "bge-base/model.onnx",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(load(kDir + "/bge-base/model.onnx").impl().hidden_dim, 768u);
  EXPECT_EQ(load(kDir + "/bge-small/model.onnx").impl().hidden_dim, 384u);
  const OnnxEmbedder moved = load((dir / "bge-base/model.onnx").string());
  // The file is the base model, yet its path now contains "small", so the reported size follows
  // the path alone.
  EXPECT_EQ(moved.impl().hidden_dim, 384u);
  // The vectors still take their length from the output: 32 for the tiny models.
  auto got = moved.embed(kTexts);
  ASSERT_TRUE(got);
  // hidden_dim does not size the vectors, so the 32 floats of the model's output come back
  // whatever the path says.
  EXPECT_EQ(got->at(0).size(), 32u);
  fs::remove_all(dir);
}

TEST_F(EmbedderTest, CatalogueModelsGiveTheFirstTokenStateOfABareRun) {
  const auto arrays = arrays_for(kTexts, 128);
  for (const char* file : {"bge-small/model.onnx", "bge-small/model.int8.onnx",
                           "bge-base/model.onnx", "bge-base/model.int8.onnx"}) {
    SCOPED_TRACE(file);
    const OnnxEmbedder e = load(kDir + "/" + file);
    auto got = e.embed(kTexts);
    ASSERT_TRUE(got) << got.error().message();

    // Runs the same file directly through a session with all three inputs, giving a reference that
    // bypasses the embedder's output choice.
    auto builder = SessionBuilder::create();
    auto session = std::move(*builder).load(kDir + "/" + file);
    ASSERT_TRUE(session);
    auto ids = Tensor::from_i64(arrays.input_ids.data, arrays.input_ids.rows, arrays.input_ids.cols);
    auto mask = Tensor::from_i64(arrays.attention_mask.data, arrays.input_ids.rows, arrays.input_ids.cols);
    auto types = Tensor::from_i64(arrays.token_type_ids.data, arrays.input_ids.rows, arrays.input_ids.cols);
    Input inputs[] = {{"input_ids", &*ids}, {"attention_mask", &*mask}, {"token_type_ids", &*types}};
    auto outputs = session->run(inputs);
    ASSERT_TRUE(outputs);
    auto hidden = outputs->read_f32("last_hidden_state");
    ASSERT_TRUE(hidden);
    // seq is the padded length, 7 here. The data is [batch, seq, 32] in row-major order, so row
    // i's first token starts at i × seq × 32; row 1 starts at 224.
    const std::size_t seq = static_cast<std::size_t>(hidden->shape[1]);
    ASSERT_EQ(got->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const float* row = hidden->data.data() + i * seq * 32;
      EXPECT_EQ(got->at(i), std::vector<float>(row, row + 32)) << "row " << i;
    }
  }
}

// Five texts of 4, 7, 3, 2 and 4 tokens with [CLS] and [SEP].
const std::vector<std::string_view> kFive = {"hello world", "the quick brown fox jumps", "fox", "",
                                             "lazy dog"};

TEST_F(EmbedderTest, ARunCoversAtMostTheBudgetAndIsBuiltFromItsOwnTexts) {
  // Token counts of kFive with [CLS] and [SEP]; the loop below confirms them before the cases rely
  // on them.
  const std::size_t lengths[] = {4, 7, 3, 2, 4};
  for (std::size_t i = 0; i < kFive.size(); ++i) {
    ASSERT_EQ(arrays_for({kFive[i]}, 128).input_ids.cols, lengths[i]) << kFive[i];
  }
  // The summed probe sums every position of a row, padding included, so each vector shows the
  // sequence length of the run that made it.
  struct Case {
    std::size_t cap;
    std::size_t budget;
    std::vector<std::size_t> runs;  // texts per run, in order
  };
  // With budget 14, the first two texts take 2 × 7 = 14; adding "fox" would need 3 × 7 = 21, so a
  // new run starts and takes the last three at 3 × 4 = 12. With cap 5 the lengths become 4, 5, 3,
  // 2, 4, and budget 10 gives runs of 2 × 5, 2 × 3 and then 1.
  const Case cases[] = {
      {128, std::numeric_limits<std::size_t>::max(), {5}},
      {128, kTokenBudget, {5}},
      {128, 14, {2, 3}},
      {128, 1, {1, 1, 1, 1, 1}},
      {5, 10, {2, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cap " << c.cap << " budget " << c.budget);
    // The summed probe is used because its vectors change with the padded width, so a wrong split
    // shows up as different numbers.
    const OnnxEmbedder e = load(probe("features-then-embeddings"), c.cap);
    Vectors expected;
    std::size_t first = 0;
    for (const std::size_t n : c.runs) {
      // Each expected run is tokenized on its own, so its padding matches the run the embedder
      // should have made.
      const std::vector<std::string_view> run(kFive.begin() + first, kFive.begin() + first + n);
      for (auto& v : summed_features(arrays_for(run, c.cap))) expected.push_back(v);
      first += n;
    }
    auto got = embed_in_runs(e, kFive, c.budget);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, expected);
  }
}

TEST_F(EmbedderTest, SplitCallsGiveTheVectorsOfEachTextAlone) {
  // The fp32 models only: the int8 ones quantize each run's activations with one scale taken
  // over the whole run, so their vectors follow the run's other texts in any case.
  for (const char* file : {"bge-small/model.onnx", "bge-base/model.onnx"}) {
    SCOPED_TRACE(file);
    const OnnxEmbedder e = load(kDir + "/" + file);
    // No limit puts all five texts in one run; budget 14 splits them as in the case above.
    auto one_run = embed_in_runs(e, kFive, std::numeric_limits<std::size_t>::max());
    auto split = embed_in_runs(e, kFive, 14);
    ASSERT_TRUE(one_run && split);
    ASSERT_EQ(split->size(), kFive.size());
    // Exact equality: with no budget limit the call is the same single run as embed.
    EXPECT_EQ(*one_run, *e.embed(kFive)) << "within the budget the call is one run";
    for (std::size_t i = 0; i < kFive.size(); ++i) {
      auto alone = e.embed(std::vector<std::string_view>{kFive[i]});
      ASSERT_TRUE(alone);
      ASSERT_EQ(split->at(i).size(), alone->at(0).size());
      for (std::size_t k = 0; k < alone->at(0).size(); ++k) {
        // The test expects the attention mask to keep padding and the other texts out of each
        // vector, to within 1e-4, whether a text ran with others or alone.
        EXPECT_NEAR(split->at(i)[k], alone->at(0)[k], 1e-4) << "text " << i << " element " << k;
        EXPECT_NEAR(one_run->at(i)[k], alone->at(0)[k], 1e-4) << "text " << i << " element " << k;
      }
    }
  }
}

TEST_F(EmbedderTest, SpecialTokensOnlyAndOverlongTextsStillGiveOneVectorEach) {
  // A cap of 16 makes truncation visible in the token count that the features probe reports.
  const OnnxEmbedder e = load(probe("features"), 16);
  const std::string huge(10 * 1024 * 1024, 'a');  // one 10 MB word, and many words below
  std::string words;
  while (words.size() < 10 * 1024 * 1024) words += "quick brown fox ";
  const std::vector<std::string_view> texts = {"", "   ", huge, words};
  auto got = e.embed(texts);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  // Empty and whitespace-only texts still encode as [CLS] [SEP]: id 101, mask 1, type 0, position
  // 0, two tokens.
  EXPECT_EQ(got->at(0), (std::vector<float>{101, 1, 0, 0, 2}));  // [CLS] [SEP]
  EXPECT_EQ(got->at(1), (std::vector<float>{101, 1, 0, 0, 2}));
  // The word list is cut to max_length, so the real-token count is 16.
  EXPECT_EQ(got->at(3).at(4), 16.0f) << "cut at max_length";
}

TEST_F(EmbedderTest, LayoutAndTypeFaultsFailTheCallAndLeaveTheModelUsable) {
  struct Case {
    const char* probe;
    const char* message;
    std::size_t chain;
  };
  const Case cases[] = {
      {"embeddings-rank3", "Output embeddings has shape [2, 7, 5]; expected [batch, hidden]", 1},
      {"hidden-rank2", "Output last_hidden_state has shape [2, 5]; expected [batch, tokens", 1},
      {"hidden-int64", "Failed to extract last_hidden_state tensor", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe);
    const OnnxEmbedder e = load(probe(c.probe));
    // A second attempt fails the same way, which shows the failure left the model's session and
    // lock usable.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto got = e.embed(kTexts);
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.message));
      EXPECT_EQ(got.error().chain().size(), c.chain);
    }
  }
}

TEST_F(EmbedderTest, AModelWithoutOutputsGivesNoVectors) {
  auto e = OnnxEmbedder::create(probe("no-outputs"), kWordPiece, 128);
  // Either outcome is accepted, because the runtime in use decides whether such a graph loads.
  if (!e) {
    // The runtime in use refuses such a graph at load time.
    EXPECT_EQ(e.error().message(), "Failed to load ONNX model from " + probe("no-outputs"));
    return;
  }
  // An empty output list gives an empty name with pooling, as choose_embedding_output does, and
  // embedding then fails.
  EXPECT_EQ(e->impl().output_name, "");
  EXPECT_TRUE(e->impl().pooling);
  EXPECT_FALSE(e->embed(kTexts));
}

// Writes `bytes` to a fresh file under the temporary directory.
std::string write_temp(const std::string& name, const std::string& bytes) {
  // The process id prefix keeps test processes that run at once from writing the same file.
  const fs::path path = fs::temp_directory_path() / (std::to_string(::getpid()) + "-" + name);
  // The stream is a temporary, so it is closed and flushed before the path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(EmbedderTest, LoadFailuresCarryTheFileInTheirOutermostMessage) {
  const std::string model = read_all(kDir + "/bge-small/model.onnx");
  // Half of a real model, which the loader should refuse.
  const std::string truncated = write_temp("truncated.onnx", model.substr(0, model.size() / 2));
  const std::string corrupt = write_temp("corrupt.onnx", std::string(4096, '\xA7'));
  const std::string missing = kDir + "/no-such-dir/model.onnx";
  struct Case {
    std::string model, tokenizer, message;
  };
  // The message names the file that failed, whether the model or the tokenizer is at fault; the
  // corrupt file also serves as a bad tokenizer.
  const Case cases[] = {
      {truncated, kWordPiece, "Failed to load ONNX model from " + truncated},
      {corrupt, kWordPiece, "Failed to load ONNX model from " + corrupt},
      {missing, kWordPiece, "Failed to load ONNX model from " + missing},
      {kDir + "/bge-small/model.onnx", kDir + "/none/tokenizer.json",
       "Failed to load tokenizer from " + kDir + "/none/tokenizer.json"},
      {kDir + "/bge-small/model.onnx", corrupt,
       "Failed to load tokenizer from " + corrupt},
  };
  for (const auto& c : cases) {
    auto e = OnnxEmbedder::create(c.model, c.tokenizer, 128);
    ASSERT_FALSE(e) << c.message;
    EXPECT_EQ(e.error().message(), c.message);
    // The top message is the one shown, and the underlying cause stays beneath it in the chain.
    EXPECT_GE(e.error().chain().size(), 2u) << "the cause is kept below";
  }
  fs::remove(truncated);
  fs::remove(corrupt);
}

TEST_F(EmbedderTest, ATensorFailureEndsTheCallBeforeTheLockIsTaken) {
  const OnnxEmbedder e = load(probe("features"));
  // The test thread itself holds the lock, so the test would hang if embed locked before building
  // its tensors.
  std::lock_guard held(e.impl().session_mutex);
  auto got = e.embed({});  // zero rows: the ids tensor cannot be made
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("dimension below 1"));
}

TEST_F(EmbedderTest, CallsOnOneModelWaitForItsLockWhileOtherModelsRun) {
  const OnnxEmbedder a = load(probe("features"));
  const OnnxEmbedder b = load(probe("features-no-types"));
  const auto expected = first_token_features(arrays_for(kTexts, 128));
  // Holding a's lock makes the call on a wait, while b has its own lock and must finish meanwhile.
  std::unique_lock held(a.impl().session_mutex);
  auto on_a = std::async(std::launch::async, [&] { return a.embed(kTexts); });
  // A call on another model runs to its end meanwhile.
  auto on_b = b.embed(kTexts);
  ASSERT_TRUE(on_b);
  EXPECT_EQ(*on_b, expected);
  // 200 ms without a result is taken as evidence that the call on a is blocked on its lock.
  EXPECT_EQ(on_a.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "a run on model a went ahead while its lock was held";
  held.unlock();
  auto got = on_a.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expected);
}

TEST_F(EmbedderTest, ConcurrentCallsOnOneAndOnTwoModelsGiveTheSingleCallResult) {
  const OnnxEmbedder a = load(kDir + "/bge-small/model.int8.onnx");
  const OnnxEmbedder b = load(kDir + "/bge-base/model.onnx");
  auto ref_a = a.embed(kTexts);
  auto ref_b = b.embed(kTexts);
  ASSERT_TRUE(ref_a && ref_b);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  // Threads 2 and 5 use b and threads 0, 1, 3 and 4 use a, each with 5 calls, so 30 calls in all.
  // Any failure or difference from the single-call result counts as a mismatch.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const OnnxEmbedder& model = t % 3 == 2 ? b : a;
      const Vectors& ref = t % 3 == 2 ? *ref_b : *ref_a;
      for (int i = 0; i < 5; ++i) {
        auto got = model.embed(kTexts);
        if (!got || *got != ref) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tavo_embedder_lib::ml::embedder
