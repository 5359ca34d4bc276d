/*
 * Tests the ONNX Runtime wrapper. SessionBuilder loads a model into a Session, Tensor wraps int64
 * buffers as inputs, and run returns outputs that can be read by name or by position. Reference
 * tests feed each tiny model the inputs from a generator's file and compare its one output with
 * that file within a per-model tolerance. Free functions for log severity, version checks and
 * library path lookup are tested on their own. The runtime library comes from ORT_DYLIB_PATH, and
 * failures to open it are checked in death-test children.
 */
#include "embedder_lib/ml/ort.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavo_embedder_lib::ml {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Set by the build; all model and expected-output paths are built under it.
const std::string kModels = TAVO_TEST_MODELS_DIR;

// One tensor of a generator's expected-output file.
struct Block {
  std::vector<std::int64_t> shape;
  // Read as double even for integer inputs; the input values are converted to int64 only when the
  // tensors are built.
  std::vector<double> values;
};

// The generator's format: "tensor input|output NAME RANK DIM... VALUE..." blocks.
struct Expected {
  std::vector<std::pair<std::string, Block>> inputs;  // in model order
  std::string output_name;
  Block output;
};

// Each block reads three words ("tensor", kind, name), then the rank, the dimensions, and as many
// values as their product. For example, "tensor input input_ids 2 1 3 101 2023 102" gives shape
// {1, 3} and three values. A missing file fails the test but still returns an empty Expected, and
// any kind other than "input" is stored as the output, so a later output block replaces an earlier
// one.
Expected read_expected(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "missing " << path;
  Expected e;
  std::string word, kind, name;
  // Reading stops at the end of the file or at the first header that doesn't parse.
  while (in >> word >> kind >> name) {
    Block b;
    std::size_t rank = 0, count = 1;
    in >> rank;
    b.shape.resize(rank);
    for (auto& d : b.shape) {
      in >> d;
      count *= static_cast<std::size_t>(d);
    }
    b.values.resize(count);
    for (auto& v : b.values) in >> v;
    if (kind == "input") {
      e.inputs.emplace_back(name, std::move(b));
    } else {
      e.output_name = name;
      e.output = std::move(b);
    }
  }
  return e;
}

// Sets four intra-op threads before loading; an error from create, from the thread setting or from
// load is passed through unchanged.
std::expected<Session, Error> load(const std::string& path) {
  auto builder = SessionBuilder::create();
  if (!builder) return std::unexpected(builder.error());
  if (auto ok = builder->set_intra_op_threads(4); !ok) return std::unexpected(ok.error());
  // load is called on an rvalue, so it consumes the builder.
  return std::move(*builder).load(path);
}

class OrtSessionTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, so the first SessionBuilder::create in the process finds
  // the runtime.
  static void SetUpTestSuite() { setenv("ORT_DYLIB_PATH", TAVO_ORT_RUNTIME, 1); }
};

struct ModelCase {
  const char* file;
  std::vector<std::string> inputs;
  double tolerance;
};

TEST_F(OrtSessionTest, TinyModelsComputeTheReferenceOutputs) {
  const ModelCase cases[] = {
      {"bge-small/model.onnx", {"input_ids", "attention_mask", "token_type_ids"}, 1e-5},
      {"bge-base/model.onnx", {"input_ids", "attention_mask", "token_type_ids"}, 1e-5},
      // Dynamic quantisation may round a value the other way than numpy; 1e-3 still tells the
      // int8 outputs from the float ones (they differ by about 5e-3).
      {"bge-small/model.int8.onnx", {"input_ids", "attention_mask", "token_type_ids"}, 1e-3},
      {"bge-base/model.int8.onnx", {"input_ids", "attention_mask", "token_type_ids"}, 1e-3},
      {"variants/embeddings.onnx", {"input_ids", "attention_mask", "token_type_ids"}, 1e-5},
      {"variants/no-token-types.onnx", {"input_ids", "attention_mask"}, 1e-5},
      {"variants/sentence-vector.onnx", {"input_ids", "attention_mask", "token_type_ids"}, 1e-5},
      {"bge-reranker-base/model.onnx", {"input_ids", "attention_mask"}, 1e-5},
      {"variants/reranker-logits2.onnx", {"input_ids", "attention_mask"}, 1e-5},
  };
  for (const ModelCase& c : cases) {
    // Names the model in every failure inside this iteration.
    SCOPED_TRACE(c.file);
    const std::string path = kModels + "/" + c.file;
    const Expected expected = read_expected(path + ".expected.txt");
    auto session = load(path);
    ASSERT_TRUE(session) << session.error().message();

    auto inputs = session->input_names();
    ASSERT_TRUE(inputs);
    // The input names must come back in the model's order, which is the order the cases list them
    // in.
    EXPECT_THAT(*inputs, ElementsAreArray(c.inputs));
    auto outputs = session->output_names();
    ASSERT_TRUE(outputs);
    // Each model here must have exactly one output, with the name the expected file gives.
    EXPECT_THAT(*outputs, ElementsAre(expected.output_name));

    // Tensors over our own buffers, in the model's input order.
    std::vector<std::vector<std::int64_t>> buffers;
    std::vector<Tensor> tensors;
    for (const auto& [name, block] : expected.inputs) {
      buffers.emplace_back(block.values.begin(), block.values.end());
    }
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      const auto& shape = expected.inputs[i].second.shape;
      // Takes the first two dimensions as rows and columns, so every input in the expected files
      // must have rank 2.
      auto t = Tensor::from_i64(buffers[i], shape[0], shape[1]);
      ASSERT_TRUE(t) << t.error().message();
      tensors.push_back(std::move(*t));
    }
    std::vector<Input> named;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      // Input keeps pointers into expected and tensors; neither grows after this point, so the
      // pointers stay valid through the run.
      named.push_back({expected.inputs[i].first.c_str(), &tensors[i]});
    }
    auto run = session->run(named);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->size(), 1u);
    // find gives the output's position; the only output is at position 0.
    EXPECT_EQ(run->find(expected.output_name), 0u);

    auto by_name = run->read_f32(expected.output_name);
    ASSERT_TRUE(by_name) << by_name.error().message();
    auto by_position = run->read_f32(std::size_t{0});
    ASSERT_TRUE(by_position);
    // Reading by name and reading by position must give views of the same output buffer, not
    // separate copies.
    EXPECT_EQ(by_position->data.data(), by_name->data.data());
    EXPECT_EQ(by_name->shape, expected.output.shape);
    ASSERT_EQ(by_name->data.size(), expected.output.values.size());
    // The test compares the largest absolute difference over all elements with the tolerance, so a
    // single element outside it fails the model.
    double worst = 0;
    for (std::size_t i = 0; i < by_name->data.size(); ++i) {
      worst = std::max(worst, std::abs(by_name->data[i] - expected.output.values[i]));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST_F(OrtSessionTest, RuntimeErrorsBecomeErrorValues) {
  const std::string missing = kModels + "/no-such-dir/model.onnx";
  auto absent = load(missing);
  ASSERT_FALSE(absent);
  // The load error must name the path that failed.
  EXPECT_THAT(absent.error().message(), HasSubstr(missing));

  auto session = load(kModels + "/variants/no-token-types.onnx");
  ASSERT_TRUE(session) << session.error().message();
  const std::vector<std::int64_t> ids = {101, 7592, 102};
  auto tensor = Tensor::from_i64(ids, 1, 3);
  ASSERT_TRUE(tensor);

  // A required input left out: the runtime's message comes through unchanged.
  const Input only_ids[] = {{"input_ids", &*tensor}};
  auto run = session->run(only_ids);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().message(), HasSubstr("attention_mask"));

  // One tensor serves as both inputs; only whether the run succeeds matters here.
  const Input both[] = {{"input_ids", &*tensor}, {"attention_mask", &*tensor}};
  run = session->run(both);
  ASSERT_TRUE(run) << run.error().message();
  // Asking for an output the model lacks gives no position and an error naming the output, and
  // position 1 is out of range for a single output.
  EXPECT_FALSE(run->find("embeddings"));
  auto absent_output = run->read_f32("embeddings");
  ASSERT_FALSE(absent_output);
  EXPECT_THAT(absent_output.error().message(), HasSubstr("embeddings"));
  EXPECT_FALSE(run->read_f32(std::size_t{1}));
}

TEST_F(OrtSessionTest, LoadersRacingForTheFirstSessionShareOneRuntime) {
  // Four loaders start together, as at start-up; the first of them opens the library.
  const char* files[] = {"bge-small/model.int8.onnx", "bge-small/model.onnx",
                         "bge-base/model.int8.onnx", "bge-base/model.onnx"};
  std::vector<std::expected<Session, Error>> sessions;
  // Each slot starts as an error, so a thread that never assigns its slot shows up as "not run".
  // The vector is never resized while the threads run, so each reference stays valid.
  for (int i = 0; i < 4; ++i) sessions.emplace_back(std::unexpected(Error("not run")));
  std::vector<std::thread> loaders;
  for (std::size_t i = 0; i < 4; ++i) {
    // i is captured by value, so each thread writes only its own slot.
    loaders.emplace_back([&, i] { sessions[i] = load(kModels + "/" + files[i]); });
  }
  for (auto& t : loaders) t.join();
  const std::vector<std::int64_t> ids = {101, 2023, 102}, mask = {1, 1, 1}, types = {0, 0, 0};
  auto t_ids = Tensor::from_i64(ids, 1, 3), t_mask = Tensor::from_i64(mask, 1, 3),
       t_types = Tensor::from_i64(types, 1, 3);
  ASSERT_TRUE(t_ids && t_mask && t_types);
  const Input inputs[] = {
      {"input_ids", &*t_ids}, {"attention_mask", &*t_mask}, {"token_type_ids", &*t_types}};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(sessions[i]) << files[i] << ": " << sessions[i].error().message();
    auto run = sessions[i]->run(inputs);
    ASSERT_TRUE(run) << run.error().message();
    auto hidden = run->read_f32("last_hidden_state");
    ASSERT_TRUE(hidden);
    // Float and int8 models alike must give a hidden state of [1, 3, 32] for these three tokens.
    EXPECT_THAT(hidden->shape, ElementsAre(1, 3, 32));
  }
}

// from_i64 accepts data only when its size equals rows times columns and both are at least one.
// Six values fit 2x3 and 6x1 but not 2x2 or 4x2, and any zero dimension is refused.
TEST_F(OrtSessionTest, IntegerTensorNeedsAMatchingShapeOfAtLeastOne) {
  const std::vector<std::int64_t> six(6, 1);
  const std::vector<std::int64_t> none;
  struct Case {
    const std::vector<std::int64_t>* data;
    std::size_t rows, cols;
    bool ok;
  };
  const Case cases[] = {
      {&six, 2, 3, true},   {&six, 6, 1, true},  {&none, 0, 3, false}, {&none, 3, 0, false},
      {&none, 0, 0, false}, {&six, 2, 2, false}, {&six, 4, 2, false},
  };
  // The cases run with the runtime already open.
  ASSERT_TRUE(SessionBuilder::create());  // opens the runtime
  for (const Case& c : cases) {
    auto t = Tensor::from_i64(*c.data, c.rows, c.cols);
    EXPECT_EQ(t.has_value(), c.ok) << c.rows << "x" << c.cols;
  }
}

TEST(OrtLibrary, LogSeverityFromOrtLog) {
  // Only the exact lowercase names map to their severity. Unset, empty, uppercase, abbreviated or
  // padded values all fall back to Error.
  const std::map<std::optional<std::string_view>, OrtLogSeverity> cases = {
      {"verbose", OrtLogSeverity::Verbose}, {"info", OrtLogSeverity::Info},
      {"warning", OrtLogSeverity::Warning}, {"fatal", OrtLogSeverity::Fatal},
      {"error", OrtLogSeverity::Error},     {std::nullopt, OrtLogSeverity::Error},
      {"", OrtLogSeverity::Error},          {"INFO", OrtLogSeverity::Error},
      {"warn", OrtLogSeverity::Error},      {"verbose ", OrtLogSeverity::Error},
  };
  for (const auto& [text, severity] : cases) {
    EXPECT_EQ(ort_log_severity(text), severity) << text.value_or("<unset>");
  }
}

TEST(OrtLibrary, VersionMustBeAtLeast1_24) {
  // Major and minor are compared as numbers, so 1.100 is newer than 1.24. A missing or non-numeric
  // minor and an empty string are rejected, and the patch part is optional.
  const std::pair<const char*, bool> cases[] = {
      {"1.24.0", true},  {"1.24", true},    {"1.30.0", true}, {"2.0.0", true},
      {"1.100.1", true}, {"1.23.2", false}, {"1.9.0", false}, {"0.99.0", false},
      {"", false},       {"x.24", false},   {"1", false},     {"1.", false},
  };
  for (const auto& [version, ok] : cases) EXPECT_EQ(ort_version_supported(version), ok) << version;
}

TEST(OrtLibrary, RelativePathIsTriedBesideTheExecutableFirst) {
  // The process id in the name keeps parallel runs from sharing a directory.
  const std::string dir = ::testing::TempDir() + "ortdir_" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/sub");
  std::ofstream(dir + "/libort.so") << "x";
  // A relative name that is a regular file in the given directory resolves to that file. Otherwise
  // the name comes back unchanged, as it does for absolute paths and for an empty directory.
  EXPECT_EQ(resolve_ort_library_path("libort.so", dir), dir + "/libort.so");
  EXPECT_EQ(resolve_ort_library_path("libother.so", dir), "libother.so");
  EXPECT_EQ(resolve_ort_library_path("sub", dir), "sub") << "a directory is no library file";
  EXPECT_EQ(resolve_ort_library_path("/abs/libort.so", dir), "/abs/libort.so");
  EXPECT_EQ(resolve_ort_library_path("libort.so", ""), "libort.so");
  std::filesystem::remove_all(dir);
}

// Opening happens once per process, so each case runs in a fresh child.
class OrtLoadFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Tries to create a session builder with `library`; reports through the exit status and stderr.
[[noreturn]] void try_open(const char* library) {
  setenv("ORT_DYLIB_PATH", library, 1);
  try {
    (void)SessionBuilder::create();
    std::fprintf(stderr, "opened\n");
    std::_Exit(0);
  } catch (const OrtLoadFailure& failure) {
    std::fprintf(stderr, "load failure: %s\n", failure.what());
    std::_Exit(3);
  }
}

TEST_F(OrtLoadFailureTest, NamesTheCauseAndThePath) {
  // One path can't be loaded at all; the other names a real library that lacks the runtime's entry
  // symbol. Each message must name the cause and the path.
  const std::pair<const char*, const char*> cases[] = {
      {"/nonexistent/libonnxruntime.so",
       "load failure: Failed to load the ONNX Runtime library /nonexistent/libonnxruntime.so"},
      {"libm.so.6",
       "load failure: The ONNX Runtime library libm.so.6 does not export OrtGetApiBase"},
  };
  for (const auto& [library, message] : cases) {
    EXPECT_EXIT(try_open(library), ::testing::ExitedWithCode(3), message) << library;
  }
  // The real runtime opens in a fresh child, which shows the failures came from the paths given.
  EXPECT_EXIT(try_open(TAVO_ORT_RUNTIME), ::testing::ExitedWithCode(0), "opened");
}

// The first failure isn't cached: in the same process, pointing the variable at the real runtime
// lets the next load succeed.
TEST_F(OrtLoadFailureTest, AFailureIsRetriedOnTheNextCreation) {
  EXPECT_EXIT(
      {
        setenv("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so", 1);
        bool failed = false;
        try {
          (void)SessionBuilder::create();
        } catch (const OrtLoadFailure&) {
          failed = true;
        }
        setenv("ORT_DYLIB_PATH", TAVO_ORT_RUNTIME, 1);
        auto session = load(kModels + "/variants/no-token-types.onnx");
        std::_Exit(failed && session.has_value() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavo_embedder_lib::ml
