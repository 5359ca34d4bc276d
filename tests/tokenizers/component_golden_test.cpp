// The engine's own small definitions (tests/tokenizers/data/definitions, one component each, and
// the character-class probes in data/probes) against the reference library's output on the
// project's cases, one input at a time and as batches. Regenerate with
// tools/tokenizer_fixtures.py and tools/tokenizer_golden.sh.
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
// Root of the project's tokenizer test data, built from the TAVO_SOURCE_DIR path the build
// defines; each definition set is a directory below it.
const fs::path kData = fs::path(TAVO_SOURCE_DIR) / "tests/tokenizers/data";

using tokenizers::testing::read_file;

// Reads a JSON Lines file as one value per non-empty line, in file order. A file that cannot be
// opened gives an empty list, because the first getline fails and the loop never runs. A malformed
// line throws from parse.
std::vector<nlohmann::json> read_lines(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// A definition as "SET/NAME": the component set ("."), the character-class probes ("probes"),
// or a shared fixture whose golden output the project made itself ("shared-golden": the
// declared truncation and padding of the shared definitions, batches included).
std::vector<std::string> definition_names() {
  // Each file in a set's definitions directory is named by its stem, so
  // "probes/definitions/x.json" becomes "probes/x".
  std::vector<std::string> names;
  for (const char* set : {".", "probes"}) {
    for (const auto& e : fs::directory_iterator(kData / set / "definitions")) {
      names.push_back(std::string(set) + "/" + e.path().stem().string());
    }
  }
  // Only dot-free stems count here: "x.jsonl" gives "shared-golden/x", while
  // "x.batch-single.jsonl" has the stem "x.batch-single" and is skipped, so each fixture appears
  // once.
  for (const auto& e : fs::directory_iterator(kData / "shared-golden/golden")) {
    const std::string stem = e.path().stem().string();
    if (stem.find('.') == std::string::npos) names.push_back("shared-golden/" + stem);
  }
  // directory_iterator yields entries in no fixed order, so sorting keeps the parameter list, and
  // thus the test names, stable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

// Splits a parameter at its first slash. For example, "probes/cjk" gives the directory
// kData/probes and the name "cjk", and "./x" gives kData/. and "x".
fs::path set_dir(const std::string& param) { return kData / param.substr(0, param.find('/')); }
std::string name_of(const std::string& param) { return param.substr(param.find('/') + 1); }

// Shared-golden definitions are read from the shared fixtures tree; only their golden output lives
// under kData.
fs::path definition_path(const std::string& param) {
  if (param.starts_with("shared-golden/")) {
    return fs::path(TAVO_SHARED_DIR) / "fixtures/tokenizers" / (name_of(param) + ".json");
  }
  return set_dir(param) / "definitions" / (name_of(param) + ".json");
}

// Labels a case in failure messages as its printed "a" text, plus " / b" when "b" is a string. A
// missing "a" prints as an empty string.
std::string describe(const nlohmann::json& c) {
  std::string s = ::testing::PrintToString(c.value("a", std::string()));
  if (c.contains("b") && c["b"].is_string()) s += " / " + ::testing::PrintToString(c["b"].get<std::string>());
  return s;
}

// Only the three sequences the golden lines record are compared; any other part of the Encoding
// goes unchecked.
void expect_same(const tokenizers::Encoding& got, const nlohmann::json& want, const std::string& where) {
  EXPECT_EQ(got.ids, want.at("ids").get<std::vector<std::uint32_t>>()) << where;
  EXPECT_EQ(got.type_ids, want.at("type_ids").get<std::vector<std::uint32_t>>()) << where;
  EXPECT_EQ(got.attention_mask, want.at("attention_mask").get<std::vector<std::uint32_t>>()) << where;
}

class ComponentGolden : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // An absent definition skips the test rather than failing it, which happens for shared-golden
    // names when the shared fixtures are not present.
    if (!fs::exists(definition_path(GetParam()))) {
      GTEST_SKIP() << definition_path(GetParam()) << " not found (shared fixtures absent)";
    }
  }
  // A load failure is reported with EXPECT_TRUE because ASSERT macros can only be used in
  // functions that return void.
  tokenizers::Tokenizer load() {
    auto t = tokenizers::Tokenizer::from_json(nlohmann::json::parse(read_file(definition_path(GetParam()))));
    EXPECT_TRUE(t) << t.error();
    return std::move(*t);
  }
};

TEST_P(ComponentGolden, OneByOne) {
  const auto tok = load();
  for (const auto& c : read_lines(set_dir(GetParam()) / "golden" / (name_of(GetParam()) + ".jsonl"))) {
    // A case is a pair only when "b" is a string; a missing or null "b" encodes "a" alone.
    const bool pair = c.contains("b") && c["b"].is_string();
    const auto a = c.at("a").get<std::string>();
    auto e = pair ? tok.encode_pair(a, c["b"].get<std::string>()) : tok.encode(a);
    const std::string where = GetParam() + ": " + describe(c);
    // An "error" field means the reference refused this input. Only the failure is checked, not
    // its text.
    if (c.contains("error")) {
      EXPECT_FALSE(e) << where << " should fail like the reference (" << c["error"] << ")";
      continue;
    }
    ASSERT_TRUE(e) << where << ": " << e.error();
    expect_same(*e, c, where);
  }
}

TEST_P(ComponentGolden, AsBatches) {
  const auto tok = load();
  // A definition may have a single batch, a pair batch, both or neither; a kind whose file is
  // missing is skipped.
  for (const char* kind : {"single", "pair"}) {
    const fs::path batch =
        set_dir(GetParam()) / "golden" / (name_of(GetParam()) + ".batch-" + kind + ".jsonl");
    if (!fs::exists(batch)) continue;  // the probes are checked one by one only
    const auto golden = read_lines(batch);
    // A golden batch file of exactly one line holding "batch_error" means the reference refused
    // the whole batch, so the inputs come from the set's cases-<kind>.jsonl instead of from the
    // golden lines.
    const auto cases = golden.size() == 1 && golden[0].contains("batch_error")
                           ? read_lines(set_dir(GetParam()) / (std::string("cases-") + kind + ".jsonl"))
                           : golden;
    // Pairs are built from the first b.size() entries of a, so a pair batch needs a string "b" on
    // every case to keep each b with its own a.
    std::vector<std::string> a, b;
    for (const auto& c : cases) {
      a.push_back(c.at("a").get<std::string>());
      if (c.contains("b") && c["b"].is_string()) b.push_back(c["b"].get<std::string>());
    }
    std::vector<std::string_view> texts(a.begin(), a.end());
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (std::size_t i = 0; i < b.size(); ++i) pairs.emplace_back(a[i], b[i]);
    auto encodings = std::string_view(kind) == "single" ? tok.encode_batch(texts)
                                                        : tok.encode_pair_batch(pairs);
    const std::string where = GetParam() + " batch of " + kind;
    if (golden.size() == 1 && golden[0].contains("batch_error")) {
      EXPECT_FALSE(encodings) << where << " should fail like the reference";
      continue;
    }
    ASSERT_TRUE(encodings) << where << ": " << encodings.error();
    // Checking the size first keeps the per-index loop from reading past either list.
    ASSERT_EQ(encodings->size(), golden.size()) << where;
    for (std::size_t i = 0; i < golden.size(); ++i) {
      expect_same((*encodings)[i], golden[i], where + ": " + describe(golden[i]));
    }
  }
}

// gtest names allow only letters, digits and underscores, so the "SET/NAME" strings go through
// param_name first.
INSTANTIATE_TEST_SUITE_P(Definitions, ComponentGolden, ::testing::ValuesIn(definition_names()),
                         [](const auto& info) { return tokenizers::testing::param_name(info.param); });

}  // namespace
