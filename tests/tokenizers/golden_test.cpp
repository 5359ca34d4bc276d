// Every definition in the shared fixtures against the reference library's output on the shared
// cases: ids, type ids and attention masks, as declared and with truncation to 512.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/value.h"
#include "test_data.h"
#include "tokenizers/tokenizer.h"

namespace {

namespace fs = std::filesystem;
// Root of the shared fixtures, taken from the TAVO_SHARED_DIR path the build defines; definitions
// and golden files live in sibling directories below it.
const fs::path kShared = TAVO_SHARED_DIR;

using tokenizers::testing::read_file;

// One recorded reference output: the input a, an optional second input b that makes it a pair, and
// the expected ids, type ids and attention mask.
struct GoldenCase {
  std::string a;
  std::optional<std::string> b;
  std::vector<std::uint32_t> ids, type_ids, attention_mask;
};

// Parses a JSON Lines golden file, skipping blank lines. at() throws when a required field is
// missing, while a "b" that is absent or not a string makes the case single.
std::vector<GoldenCase> read_golden(const fs::path& p) {
  std::vector<GoldenCase> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto v = nlohmann::json::parse(line);
    GoldenCase c;
    c.a = v.at("a").get<std::string>();
    if (v.contains("b") && v["b"].is_string()) c.b = v["b"].get<std::string>();
    c.ids = v.at("ids").get<std::vector<std::uint32_t>>();
    c.type_ids = v.at("type_ids").get<std::vector<std::uint32_t>>();
    c.attention_mask = v.at("attention_mask").get<std::vector<std::uint32_t>>();
    out.push_back(std::move(c));
  }
  return out;
}

class Golden : public ::testing::TestWithParam<std::string> {};

// golden_suffix picks which recorded output to compare against, and trunc512 must agree with it,
// because the same definition gives different ids with and without the override.
void check_file(const std::string& name, const std::string& golden_suffix, bool trunc512) {
  const fs::path def = kShared / "fixtures/tokenizers" / (name + ".json");
  const fs::path golden = kShared / "fixtures/tokenizer-golden" / (name + golden_suffix);
  // If either file is missing the test is skipped rather than failed, so the suite runs where the
  // shared fixtures are not installed.
  if (!fs::exists(def) || !fs::exists(golden)) {
    GTEST_SKIP() << "shared fixtures not found at " << kShared << "; skipping golden comparison";
  }
  auto json = nlohmann::json::parse(read_file(def));
  // The override replaces any truncation the definition declares: LongestFirst to 512 tokens, cut
  // on the right with no stride.
  if (trunc512) {
    json["truncation"] = {{"max_length", 512}, {"strategy", "LongestFirst"}, {"stride", 0},
                          {"direction", "Right"}};
  }
  auto tok = tokenizers::Tokenizer::from_json(json);
  ASSERT_TRUE(tok) << tok.error();
  // Every case is compared, but only the first five mismatches are printed, to keep the log short.
  // The final check reports the full count. Attention masks are compared but left out of the
  // message.
  int failures = 0;
  for (const GoldenCase& c : read_golden(golden)) {
    auto e = c.b ? tok->encode_pair(c.a, *c.b) : tok->encode(c.a);
    ASSERT_TRUE(e) << e.error();
    const bool same = e->ids == c.ids && e->type_ids == c.type_ids &&
                      e->attention_mask == c.attention_mask;
    if (!same && ++failures <= 5) {
      ADD_FAILURE() << name << golden_suffix << ": case " << ::testing::PrintToString(c.a)
                    << (c.b ? " / " + ::testing::PrintToString(*c.b) : std::string())
                    << "\n  want ids " << ::testing::PrintToString(c.ids) << "\n  got  ids "
                    << ::testing::PrintToString(e->ids) << "\n  want types "
                    << ::testing::PrintToString(c.type_ids) << "\n  got  types "
                    << ::testing::PrintToString(e->type_ids);
    }
  }
  EXPECT_EQ(failures, 0);
}

// Each fixture is checked twice: as declared, and with truncation to 512 tokens.
TEST_P(Golden, AsDeclared) { check_file(GetParam(), ".single-or-pair.jsonl", false); }
TEST_P(Golden, Truncated512) { check_file(GetParam(), ".trunc512.jsonl", true); }

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Golden,
    ::testing::Values("bge-small-en-v1.5", "bert-base-uncased-untyped-model", "all-mpnet-base-v2",
                      "bytelevel-bpe-nfkc", "albert-style-en1k", "xlmr-style-en1k",
                      "xlmr-style-en1k-precompiled-only", "xlmr-style-en1k-legacy-metaspace-roberta",
                      "xlmr-style-ja8k"),
    [](const auto& info) { return tokenizers::testing::param_name(info.param); });

}  // namespace
