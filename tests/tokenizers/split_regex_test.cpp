// The Split pre-tokenizer over the shared regular-expression oracle: for each pattern and input,
// the pieces the reference library produced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/value.h"
#include "test_data.h"
#include "tokenizers/pre_tokenizers/pre_tokenizers.h"

namespace {

namespace fs = std::filesystem;
// Root of the golden files; the test skips when the patterns file is missing there.
const fs::path kGolden = fs::path(TAVO_SHARED_DIR) / "fixtures/tokenizer-golden";

using tokenizers::testing::read_file;

// Loads text into a fresh PreTokenizedString, applies the pre-tokenizer, and copies out each
// resulting piece's text through view.
std::vector<std::string> pieces(const tokenizers::pre_tokenizers::PreTokenizer& p,
                                const std::string& text) {
  tokenizers::PreTokenizedString s;
  s.reset(text, true);
  tokenizers::pre_tokenizers::apply(p, s);
  std::vector<std::string> out;
  for (const auto& piece : s.pieces()) out.emplace_back(s.view(piece));
  return out;
}

TEST(SplitRegexOracle, MatchesReferencePieces) {
  if (!fs::exists(kGolden / "splitRegexPatterns.json")) {
    GTEST_SKIP() << "shared fixtures not found at " << kGolden << "; skipping the regex oracle";
  }
  const auto patterns = nlohmann::json::parse(read_file(kGolden / "splitRegexPatterns.json"));
  // The oracle is stored gzip-compressed; the system gzip reads it.
  std::string oracle_text;
  {
    // With -dc, gzip writes the decompressed oracle to standard output, which is read through the
    // pipe.
    const std::string cmd = "gzip -dc '" + (kGolden / "splitRegexOracle.json.gz").string() + "'";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) oracle_text.append(buf, n);
    // A non-zero exit status from gzip, for example on a missing or corrupt file, fails the test.
    ASSERT_EQ(pclose(f), 0);
  }
  const auto oracle = nlohmann::json::parse(oracle_text).at("tokens");
  const auto& defaults = patterns.at("defaults");

  // Maps pattern ids to patterns so that additional cases can reuse a pattern by its patternId.
  std::map<std::string, std::string> pattern_of;
  struct Run {
    std::string key, pattern, behavior;
    bool invert;
    std::vector<std::string> inputs;
    bool known_divergence;
  };
  std::vector<Run> runs;
  for (const auto& p : patterns.at("patterns")) {
    pattern_of[p.at("id")] = p.at("pattern");
    // A pattern's results are filed under its name when it has one, else its id.
    runs.push_back({p.value("name", p.at("id").get<std::string>()), p.at("pattern"), p.value("behavior", defaults.at("behavior").get<std::string>()),
                    p.value("invert", defaults.at("invert").get<bool>()),
                    p.value("inputs", defaults.at("inputs").get<std::vector<std::string>>()),
                    p.value("knownDivergence", false)});
  }
  // Each additional case must list its own inputs, while behavior and invert fall back to the
  // defaults; an unknown patternId makes at throw.
  for (const auto& c : patterns.at("additionalCases")) {
    runs.push_back({c.at("name"), pattern_of.at(c.at("patternId")),
                    c.value("behavior", defaults.at("behavior").get<std::string>()),
                    c.value("invert", defaults.at("invert").get<bool>()),
                    c.at("inputs").get<std::vector<std::string>>(), c.value("knownDivergence", false)});
  }
  // Counts every mismatching input across all runs, known divergences included.
  int mismatches = 0;
  for (const Run& r : runs) {
    const nlohmann::json def = {{"type", "Split"}, {"pattern", {{"Regex", r.pattern}}},
                                {"behavior", r.behavior}, {"invert", r.invert}};
    auto p = tokenizers::pre_tokenizers::parse_pre_tokenizer(def);
    ASSERT_TRUE(p) << r.key << ": " << p.error();
    // The oracle's entry for this key is a list whose i-th element holds the pieces for the i-th
    // input.
    const auto& want = oracle.at(r.key);
    for (std::size_t i = 0; i < r.inputs.size(); ++i) {
      const auto got = pieces(*p, r.inputs[i]);
      const auto expected = want.at(i).get<std::vector<std::string>>();
      // A mismatch is recorded without stopping, so one run reports every input that differs.
      if (got != expected) {
        ++mismatches;
        ADD_FAILURE() << r.key << " /" << r.pattern << "/ on " << ::testing::PrintToString(r.inputs[i])
                      << (r.known_divergence ? " (known divergence)" : "") << "\n  want "
                      << ::testing::PrintToString(expected) << "\n  got  "
                      << ::testing::PrintToString(got);
      }
    }
  }
  // Fails once more with the total count if any input differed.
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
