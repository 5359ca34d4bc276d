/*
 * Tests loading a tokenizer definition from a file and turning texts or text pairs into the
 * input_ids, attention_mask and token_type_ids arrays, each stored row-major with rows and cols.
 * Each test writes a definition into a per-process temporary directory, made in SetUp and removed
 * in TearDown, then encodes through encode_batch or encode_pairs with a maximum length. Rows are
 * as wide as the longest encoding, shorter ones are filled with zeros, and longer encodings are
 * cut at the maximum. The last tests check error text, the TOKENIZERS_PARALLELISM switch and
 * concurrent calls.
 */
#include "embedder_lib/ml/tokenize.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizers/tokenizer.h"

namespace tavo_embedder_lib::ml::tokenize {
namespace {

namespace fs = std::filesystem;

// A word-level definition: every word of "w0".."w9" is one token, "[CLS] ... [SEP]" around a
// text and "[CLS] A [SEP] B [SEP]" around a pair, the second sequence with type id 1.
nlohmann::json word_definition() {
  // Word wk gets id 10 + k, so "w1 w2" encodes to 1, 11, 12, 2, with [CLS] as 1 and [SEP] as 2.
  // [PAD] (3) appears only where a definition declares padding.
  nlohmann::json vocab = {{"[UNK]", 0}, {"[CLS]", 1}, {"[SEP]", 2}, {"[PAD]", 3}};
  for (int i = 0; i < 10; ++i) vocab["w" + std::to_string(i)] = 10 + i;
  // These build the SpecialToken and Sequence pieces of the TemplateProcessing templates.
  auto special = [](const char* id, int type_id) {
    return nlohmann::json{{"SpecialToken", {{"id", id}, {"type_id", type_id}}}};
  };
  auto sequence = [](const char* id, int type_id) {
    return nlohmann::json{{"Sequence", {{"id", id}, {"type_id", type_id}}}};
  };
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", nlohmann::json::array()},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
      {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "[UNK]"}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {special("[CLS]", 0), sequence("A", 0), special("[SEP]", 0)}},
        {"pair",
         {special("[CLS]", 0), sequence("A", 0), special("[SEP]", 0), sequence("B", 1),
          special("[SEP]", 1)}},
        {"special_tokens",
         {{"[CLS]", {{"id", "[CLS]"}, {"ids", {1}}, {"tokens", {"[CLS]"}}}},
          {"[SEP]", {{"id", "[SEP]"}, {"ids", {2}}, {"tokens", {"[SEP]"}}}}}}}},
      {"decoder", nullptr},
  };
}

// n words w0 w1 ... (cycling), so the encoding has n + 2 tokens.
std::string words(std::size_t n) {
  // For example, words(3) is "w0 w1 w2", which encodes to 1, 10, 11, 12, 2.
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += "w" + std::to_string(i % 10);
  }
  return s;
}

class TokenizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("tokenize_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Written in binary mode so that bytes such as \xFF and \r reach the file unchanged.
  std::string write(const std::string& text, const std::string& name = "tokenizer.json") {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A failed load is recorded with EXPECT and yields nullptr, so the test goes on and fails at its
  // own checks.
  Tokenizer load(const nlohmann::json& definition) {
    auto t = load_tokenizer(write(definition.dump()));
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : nullptr;
  }
  // Copies row r from the row-major data, elements r * cols up to (r + 1) * cols. With cols 9, row
  // 1 is data[9] to data[17].
  static std::vector<std::int64_t> row(const Int64Array& a, std::size_t r) {
    return {a.data.begin() + static_cast<std::ptrdiff_t>(r * a.cols),
            a.data.begin() + static_cast<std::ptrdiff_t>((r + 1) * a.cols)};
  }

  fs::path dir_;
};

// Widths of 5, 9 and 7 give cols 9. The filler uses id 0 and mask 0 rather than the [PAD] id, and
// every type id is 0 for single texts.
TEST_F(TokenizeTest, RowsTakeTheLongestEncodingAndZeroPadding) {
  const auto tok = load(word_definition());
  const std::string a = words(3), b = words(7), c = words(5);  // 5, 9 and 7 tokens
  const std::string_view texts[] = {a, b, c};
  auto arrays = encode_batch(tok, texts, 128);
  ASSERT_TRUE(arrays) << arrays.error().message();
  for (const Int64Array* x : {&arrays->input_ids, &arrays->attention_mask, &arrays->token_type_ids}) {
    EXPECT_EQ(x->rows, 3u);
    EXPECT_EQ(x->cols, 9u);
    EXPECT_EQ(x->data.size(), 27u);
  }
  EXPECT_EQ(row(arrays->input_ids, 0), (std::vector<std::int64_t>{1, 10, 11, 12, 2, 0, 0, 0, 0}));
  EXPECT_EQ(row(arrays->attention_mask, 0), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(row(arrays->token_type_ids, 0), std::vector<std::int64_t>(9, 0));
  EXPECT_EQ(row(arrays->input_ids, 1),
            (std::vector<std::int64_t>{1, 10, 11, 12, 13, 14, 15, 16, 2}));
  EXPECT_EQ(row(arrays->attention_mask, 2), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 1, 0, 0}));
}

// Cutting 600 tokens to 512 keeps [CLS] and the first 511 words. Word index 510 is w0, id 10, and
// the [SEP] is lost, so the mask row is all ones.
TEST_F(TokenizeTest, LongRowIsCutAfterMaxLengthTokensDroppingTheClosingToken) {
  const auto tok = load(word_definition());
  const std::string text = words(598);  // 600 tokens
  const std::string_view texts[] = {text};
  auto arrays = encode_batch(tok, texts, 512);
  ASSERT_TRUE(arrays);
  ASSERT_EQ(arrays->input_ids.cols, 512u);
  EXPECT_EQ(arrays->input_ids.data.back(), 10 + (510 % 10));  // the encoding's 512th token
  EXPECT_EQ(row(arrays->attention_mask, 0), std::vector<std::int64_t>(512, 1));
}

// The definition's Fixed 16 padding pads the two-word text to 16 with id 3 and mask 0, as index 15
// shows. The batch then widens it to 22 with zeros.
TEST_F(TokenizeTest, DeclaredPaddingAndTruncationApply) {
  auto padded = word_definition();
  padded["padding"] = {{"strategy", {{"Fixed", 16}}}, {"direction", "Right"},
                       {"pad_to_multiple_of", nullptr}, {"pad_id", 3},
                       {"pad_type_id", 0}, {"pad_token", "[PAD]"}};
  const std::string a = words(2), b = words(20);
  const std::string_view texts[] = {a, b};
  auto arrays = encode_batch(load(padded), texts, 512);
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->input_ids.cols, 20u + 2u);  // the longer text passes the fixed length
  EXPECT_EQ(row(arrays->input_ids, 0),
            (std::vector<std::int64_t>{1, 10, 11, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0, 0,
                                       0, 0, 0, 0}));
  EXPECT_EQ(row(arrays->attention_mask, 0)[15], 0);

  // The definition's own truncation cuts 102 tokens to 64 before the maximum length applies. It
  // keeps [SEP] at index 63, unlike the cut in the previous test.
  auto truncated = word_definition();
  truncated["truncation"] = {{"max_length", 64}, {"strategy", "LongestFirst"}, {"stride", 0},
                             {"direction", "Right"}};
  const std::string c = words(100);
  const std::string_view long_texts[] = {c, a};
  arrays = encode_batch(load(truncated), long_texts, 512);
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->input_ids.cols, 64u);
  EXPECT_EQ(arrays->input_ids.data[63], 2);  // the tokenizer's own cut keeps the closing token
}

// Pair rows follow [CLS] A [SEP] B [SEP], with type id 1 on B and its closing [SEP]. An empty
// second text leaves [CLS] w4 [SEP] [SEP] with a single type id 1, then zero filler up to the
// width of 6.
TEST_F(TokenizeTest, PairsHoldBothSequencesWithTheirTypeIds) {
  const auto tok = load(word_definition());
  const std::pair<std::string_view, std::string_view> pairs[] = {{"w1 w2", "w3"}, {"w4", ""}};
  auto arrays = encode_pairs(tok, pairs, 512);
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->input_ids.cols, 6u);
  EXPECT_EQ(row(arrays->input_ids, 0), (std::vector<std::int64_t>{1, 11, 12, 2, 13, 2}));
  EXPECT_EQ(row(arrays->token_type_ids, 0), (std::vector<std::int64_t>{0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(row(arrays->input_ids, 1), (std::vector<std::int64_t>{1, 14, 2, 2, 0, 0}));
  EXPECT_EQ(row(arrays->token_type_ids, 1), (std::vector<std::int64_t>{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(row(arrays->attention_mask, 1), (std::vector<std::int64_t>{1, 1, 1, 1, 0, 0}));
}

// Trailing white space after the definition still loads. Trailing other characters, empty input, a
// non-object, cut-off JSON and invalid UTF-8 all fail with the "Failed to load tokenizer: "
// prefix. The column is left unchecked where it depends on the dump's length. Each error folds its
// cause into one message, so chain() has one entry.
TEST_F(TokenizeTest, LoadFailuresCarryTheCause) {
  const std::string good = word_definition().dump();
  struct Case {
    std::string text;
    std::string message;  // empty: loads
  } cases[] = {
      {good + " \n\t\r\n", ""},
      {good + " {}", "Failed to load tokenizer: trailing characters at line 1 column "},
      {good + "x", "Failed to load tokenizer: trailing characters at line 1 column "},
      {"", "Failed to load tokenizer: EOF while parsing a value at line 1 column 0"},
      {"  \n", "Failed to load tokenizer: EOF while parsing a value at line 2 column 0"},
      {"[1]", "Failed to load tokenizer: a tokenizer definition must be an object"},
      {"{\"model\": ", "Failed to load tokenizer: EOF while parsing a value"},
      {"\"\xFF\"", "Failed to load tokenizer: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto t = load_tokenizer(write(c.text));
    if (c.message.empty()) {
      EXPECT_TRUE(t) << t.error().message();
      continue;
    }
    ASSERT_FALSE(t) << c.text.substr(c.text.size() > 20 ? c.text.size() - 20 : 0);
    EXPECT_TRUE(t.error().message().starts_with(c.message)) << t.error().message();
    EXPECT_EQ(t.error().chain().size(), 1u);
  }
  // A missing file and a directory give the operating system's text with its error number.
  auto missing = load_tokenizer((dir_ / "absent.json").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Failed to load tokenizer: No such file or directory (os error 2)");
  auto directory = load_tokenizer(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Failed to load tokenizer: Is a directory (os error 21)");
}

TEST_F(TokenizeTest, EncodeFailuresCarryTheirPrefix) {
  // OnlySecond truncation cannot cut a single text, nor a second sequence shorter than the cut:
  // one such input fails the whole list.
  auto def = word_definition();
  def["truncation"] = {{"max_length", 6}, {"strategy", "OnlySecond"}, {"stride", 0},
                       {"direction", "Right"}};
  const auto tok = load(def);
  const std::string text = words(8);
  const std::string_view texts[] = {"w1", text};
  auto single = encode_batch(tok, texts, 512);
  ASSERT_FALSE(single);
  // The first text alone would be fine, yet the whole batch fails with the "Tokenization failed: "
  // prefix. Pairs use "Pair tokenization failed: " instead.
  EXPECT_EQ(single.error().message(), "Tokenization failed: truncation error: second sequence not provided");
  const std::pair<std::string_view, std::string_view> pairs[] = {{text, "w1"}};
  auto pair = encode_pairs(tok, pairs, 512);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message(),
            "Pair tokenization failed: truncation error: sequence to truncate too short to respect "
            "the provided max_length");
  // The tokenizer stays usable.
  const std::string_view fine[] = {"w1"};
  // 1 + 1 + 1 + 4 + 1 gives 8 tokens, so OnlySecond must trim two words from the second sequence
  // to reach 6.
  const std::pair<std::string_view, std::string_view> fine_pair[] = {{"w1", "w2 w3 w4 w5"}};
  EXPECT_TRUE(encode_pairs(tok, fine_pair, 512));
  EXPECT_TRUE(encode_batch(tok, fine, 512));
}

// 300 texts of 1 to 40 words are encoded under five settings. Each row must equal that text's own
// encoding padded with zeros to cols, so neither order nor content may depend on the setting.
TEST_F(TokenizeTest, PoolKeepsInputOrderAndCanBeSwitchedOff) {
  const auto tok = load(word_definition());
  std::vector<std::string> owned;
  for (std::size_t i = 0; i < 300; ++i) owned.push_back(words(1 + (i * 7) % 40));
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  std::vector<InputArrays> results;
  for (const char* setting : {"true", "false", "OFF", "0", "no"}) {
    setenv("TOKENIZERS_PARALLELISM", setting, 1);
    auto arrays = encode_batch(tok, texts, 512);
    ASSERT_TRUE(arrays);
    results.push_back(std::move(*arrays));
  }
  // Cleared so that later tests run with the default setting.
  unsetenv("TOKENIZERS_PARALLELISM");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto alone = tok->encode(texts[i]);
    ASSERT_TRUE(alone);
    std::vector<std::int64_t> want(alone->ids.begin(), alone->ids.end());
    want.resize(results[0].input_ids.cols, 0);
    for (const auto& r : results) EXPECT_EQ(row(r.input_ids, i), want) << "text " << i;
  }
}

// Four threads each encode the same 64 texts 20 times with one tokenizer. Any result that differs
// from the batch computed first counts as a mismatch, kept in an atomic since the threads add to
// it concurrently.
TEST_F(TokenizeTest, ConcurrentBatchesShareTheTokenizerAndThePool) {
  const auto tok = load(word_definition());
  std::vector<std::string> owned;
  for (std::size_t i = 0; i < 64; ++i) owned.push_back(words(1 + (i * 5) % 30));
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  auto expected = encode_batch(tok, texts, 512);
  ASSERT_TRUE(expected);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        auto got = encode_batch(tok, texts, 512);
        if (!got || got->input_ids.data != expected->input_ids.data ||
            got->attention_mask.data != expected->attention_mask.data) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tavo_embedder_lib::ml::tokenize
