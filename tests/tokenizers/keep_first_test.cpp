// A list encode that keeps only the first tokens of each encoding: the caller that uses no more
// than those sees exactly what the whole encodings give, padding included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "test_data.h"
#include "tokenizers/tokenizer.h"

namespace {

using tokenizers::Encoding;
using tokenizers::Tokenizer;
using tokenizers::testing::read_file;

Tokenizer load(std::string_view name) {
  const auto path =
      std::filesystem::path(TAVO_SOURCE_DIR) / "tests/tokenizers/data/definitions" / (std::string(name) + ".json");
  auto tokenizer = Tokenizer::from_json(nlohmann::json::parse(read_file(path)));
  if (!tokenizer) throw std::runtime_error(tokenizer.error());
  return std::move(*tokenizer);
}

// What a caller that keeps `keep` columns takes: rows cut to the shorter of the longest
// encoding and `keep`.
std::vector<Encoding> columns(std::vector<Encoding> encodings, std::size_t keep) {
  std::size_t longest = 0;
  for (const auto& e : encodings) longest = std::max(longest, e.size());
  const std::size_t cols = std::min(longest, keep);
  for (auto& e : encodings) {
    const std::size_t n = std::min(e.size(), cols);
    e.ids.resize(n);
    e.type_ids.resize(n);
    e.attention_mask.resize(n);
  }
  return encodings;
}

struct Case {
  const char* definition;
  bool pairs;
  // Whether the encodings come back cut (no padding on the left, none to a fixed length).
  bool cut;
};

class KeepFirst : public ::testing::TestWithParam<Case> {};

TEST_P(KeepFirst, FirstTokensAreThoseOfTheWholeEncodings) {
  const Tokenizer tokenizer = load(GetParam().definition);
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "ab ";
  const std::vector<std::string_view> texts = {"hello world", "", "a much longer text than the others here",
                                               long_text, "x"};
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (std::size_t i = 0; i < texts.size(); ++i) pairs.emplace_back(texts[i], texts[(i + 2) % texts.size()]);
  auto encode = [&](std::size_t keep) {
    return GetParam().pairs ? tokenizer.encode_pair_batch(pairs, keep) : tokenizer.encode_batch(texts, keep);
  };
  const auto whole = encode(Tokenizer::kWhole);
  ASSERT_TRUE(whole) << whole.error();
  for (const std::size_t keep : {1u, 2u, 5u, 8u, 17u, 4096u}) {
    const auto kept = encode(keep);
    if (keep == 1 && std::string_view(GetParam().definition) == "post-bert") {
      ASSERT_GT((*whole)[3].size(), 200u);  // the long text is long
    }
    ASSERT_TRUE(kept) << kept.error();
    const auto a = columns(*whole, keep);
    const auto b = columns(*kept, keep);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].ids, b[i].ids) << "keep " << keep << ", input " << i;
      EXPECT_EQ(a[i].type_ids, b[i].type_ids) << "keep " << keep << ", input " << i;
      EXPECT_EQ(a[i].attention_mask, b[i].attention_mask) << "keep " << keep << ", input " << i;
      // Cut, then padded (to a multiple of at most 16 here).
      if (GetParam().cut) {
        EXPECT_LE((*kept)[i].size(), keep + 16) << "input " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Definitions, KeepFirst,
                         ::testing::Values(Case{"post-bert", false, true}, Case{"post-bert", true, true},
                                           Case{"pad-fixed", false, false},
                                           Case{"pad-batch-multiple-left", false, false},
                                           Case{"pad-batch-multiple-left", true, false},
                                           Case{"trunc-pad-together", true, true}),
                         [](const auto& info) {
                           return tokenizers::testing::param_name(std::string(info.param.definition) +
                                                                  (info.param.pairs ? "_pairs" : ""));
                         });

}  // namespace
