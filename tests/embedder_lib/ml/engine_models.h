#pragma once
// Paths of the generated test models and the runtime set-up that tests loading them share.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

namespace tavo_embedder_lib::ml::testing_models {

inline const std::string kDir = TAVO_TEST_MODELS_DIR;
// The WordPiece tokenizer of the BERT-like models; its ids fit every generated model.
inline const std::string kWordPiece = kDir + "/bge-small/tokenizer.json";

inline std::string probe(const std::string& name) { return kDir + "/probes/" + name + ".onnx"; }

// Points the runtime look-up at the built library before any session exists.
class RuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("ORT_DYLIB_PATH", TAVO_ORT_RUNTIME, 1); }
};

}  // namespace tavo_embedder_lib::ml::testing_models
