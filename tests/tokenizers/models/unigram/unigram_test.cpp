/*
 * Tests the Unigram model: parsing its JSON block, tokenize appending ids, token_to_id, the errors
 * for malformed blocks, concurrent use of one model, and whole pipelines against reference ids.
 * load and ids_of wrap from_json and tokenize with non-fatal expectations, so a failing case is
 * reported and the loop goes on. Pipeline, encode and load_pipeline rebuild a normalizer, a
 * space-marker split and the model from a shared tokenizer file, and both golden-file tests run
 * texts through them.
 */
#include "tokenizers/models/unigram/unigram.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../test_data.h"
#include "tokenizers/normalizers/precompiled.h"

namespace tokenizers::models {
namespace {

using tokenizers::testing::own_data;
using tokenizers::testing::read_file;
using tokenizers::testing::shared_fixture;

// Reports a parse failure as a test failure and returns the model moved out of the result.
Unigram load(const nlohmann::json& block) {
  auto model = Unigram::from_json(block);
  EXPECT_TRUE(model.has_value()) << model.error();
  return std::move(*model);
}

// Starts from an empty vector, so the result holds only this text's ids.
std::vector<std::uint32_t> ids_of(const Unigram& model, std::string_view text) {
  std::vector<std::uint32_t> ids;
  const auto done = model.tokenize(text, ids);
  EXPECT_TRUE(done.has_value()) << text << ": " << done.error();
  return ids;
}

// Vocabularies of our own, with the reference's ids: ties go to the longer last piece,
// duplicates to the later entry, runs of unknowns fuse (with a literal "<unk>" piece too) and
// are looked up whole, byte fallback needs every byte's piece, scores are read the way the
// reference reads them.
TEST(Unigram, MatchesReferenceOnOwnVocabularies) {
  // Each set holds a name, a model block and cases of text with expected ids.
  const auto sets = own_data("unigram_cases.json");
  ASSERT_FALSE(sets.empty());
  for (const auto& set : sets) {
    SCOPED_TRACE(set["name"].get<std::string>());
    const Unigram model = load(set["model"]);
    for (const auto& c : set["cases"]) {
      const auto text = c["text"].get<std::string>();
      EXPECT_EQ(ids_of(model, text), c["ids"].get<std::vector<std::uint32_t>>()) << text;
    }
  }
}

TEST(Unigram, AppendsToIds) {
  const Unigram model = load(nlohmann::json::parse(
      R"({"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0], ["a", -1], ["b", -1]]})"));
  // The preset 7 shows that tokenize appends instead of clearing, and the empty text appends
  // nothing; a and b get ids 1 and 2 from their vocabulary positions.
  std::vector<std::uint32_t> ids{7};
  ASSERT_TRUE(model.tokenize("ab", ids).has_value());
  ASSERT_TRUE(model.tokenize("", ids).has_value());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{7, 1, 2}));
}

// Without an unknown id a character that no piece covers alone fails the text, even when a
// longer piece covers it, and nothing is appended.
TEST(Unigram, UnknownCharacterWithoutUnkIdFails) {
  const Unigram model = load(nlohmann::json::parse(
      R"({"type": "Unigram", "unk_id": null, "vocab": [["a", -1], ["bc", -1], ["c", -1]]})"));
  // In "ax" the x has no piece; in "abc" and "bc" the b is covered only by "bc". In every case,
  // even after "a" matched, ids must keep only the preset 9.
  for (const char* text : {"ax", "abc", "bc"}) {
    std::vector<std::uint32_t> ids{9};
    const auto done = model.tokenize(text, ids);
    ASSERT_FALSE(done.has_value()) << text;
    EXPECT_EQ(done.error(), "Encountered an unknown token but `unk_id` is missing");
    EXPECT_EQ(ids, std::vector<std::uint32_t>{9});
  }
  // "ac" succeeds because each character has its own piece, and the ids are the vocabulary
  // positions of a and c.
  EXPECT_EQ(ids_of(model, "ac"), (std::vector<std::uint32_t>{0, 2}));
}

TEST(Unigram, TokenToIdAndVocabSize) {
  // Five entries: "x" appears at 1 and at 3, and the empty piece sits at 2.
  const Unigram model = load(nlohmann::json::parse(
      R"({"vocab": [["<unk>", 0], ["x", -1], ["", -2], ["x", -3], ["xy", -4]], "unk_id": 0})"));
  // The count includes the duplicate and the empty piece.
  EXPECT_EQ(model.vocab_size(), 5u);
  const struct {
    const char* token;
    std::optional<std::uint32_t> id;
  } cases[] = {{"<unk>", 0},
               {"x", 3},
               {"", 2},
               {"xy", 4},
               {"y", std::nullopt},
               {"xyz", std::nullopt},
               {"<unk", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(model.token_to_id(c.token), c.id) << c.token;
}

TEST(Unigram, RefusesMalformedModelBlocks) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([])", "expected an object"},
      {R"({"type": "BPE", "vocab": []})", "`type` must be \"Unigram\", found \"BPE\""},
      {R"({"unk_id": 0})", "missing `vocab`"},
      {R"({"vocab": null})", "`vocab` must be an array"},
      {R"({"vocab": {"a": 1}})", "`vocab` must be an array"},
      {R"({"vocab": [["a", -1], ["b"]]})", "vocab entry 1 must be a [piece, score] pair"},
      {R"({"vocab": [["a", -1, 0]]})", "vocab entry 0"},
      {R"({"vocab": [["a", "-1"]]})", "vocab entry 0"},
      {R"({"vocab": [[1, -1]]})", "vocab entry 0"},
      {R"({"vocab": [["a", null]]})", "vocab entry 0"},
      {R"({"vocab": ["a"]})", "vocab entry 0"},
      {R"({"vocab": [["a", -1]], "unk_id": 1})", "`unk_id` 1 is not in the vocabulary of 1 pieces"},
      {R"({"vocab": [], "unk_id": 0})", "`unk_id` is set but the vocabulary is empty"},
      {R"({"vocab": [["a", -1]], "unk_id": -1})", "`unk_id` must be a non-negative integer"},
      {R"({"vocab": [["a", -1]], "unk_id": 0.0})", "`unk_id` must be a non-negative integer"},
      {R"({"vocab": [["a", -1]], "unk_id": "0"})", "`unk_id` must be a non-negative integer"},
      {R"({"vocab": [["a", -1]], "byte_fallback": 1})", "`byte_fallback` must be a boolean"},
      {R"({"vocab": [["a", -1]], "byte_fallback": null})", "`byte_fallback` must be a boolean"},
  };
  // Only a substring of the message is checked, so short expectations such as "vocab entry 0"
  // match longer messages.
  for (const auto& c : cases) {
    const auto model = Unigram::from_json(nlohmann::json::parse(c.json));
    ASSERT_FALSE(model.has_value()) << c.json;
    EXPECT_NE(model.error().find(c.error), std::string::npos) << c.json << " -> " << model.error();
  }
}

TEST(Unigram, AcceptsOptionalMembers) {
  // An empty vocabulary with no unk_id, an explicit null unk_id, an unknown "extra" member, and a
  // score that is the largest unsigned 64-bit integer must all parse.
  const char* blocks[] = {
      R"({"vocab": []})",
      R"({"vocab": [["a", 1]], "unk_id": null, "byte_fallback": false, "extra": [1]})",
      R"({"type": "Unigram", "vocab": [["a", 18446744073709551615]], "unk_id": 0})",
  };
  for (const char* block : blocks) {
    EXPECT_TRUE(Unigram::from_json(nlohmann::json::parse(block)).has_value()) << block;
  }
}

// The lattice scratch is per thread: concurrent calls on one model give the sequential answers.
TEST(Unigram, ConcurrentTokenizeAgrees) {
  const auto sets = own_data("unigram_cases.json");
  // Needs at least two sets in the data file; only the second set is used.
  const Unigram model = load(sets[1]["model"]);
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint32_t>> expected;
  for (const auto& c : sets[1]["cases"]) {
    texts.push_back(c["text"].get<std::string>());
    expected.push_back(c["ids"].get<std::vector<std::uint32_t>>());
  }
  // Each thread has its own counter, so no two threads write to the same int.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Offsetting by t makes the threads work on different texts in the same round whenever
        // there are at least four texts.
        const std::size_t i = static_cast<std::size_t>(round + t) % texts.size();
        std::vector<std::uint32_t> ids;
        // A failed tokenize counts as a mismatch as well.
        if (!model.tokenize(texts[i], ids) || ids != expected[i]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Whole pipelines of the shared XLM-R-style fixtures, Precompiled and Unigram with a minimal
// Metaspace split between them, against the reference's ids for single texts.
struct Pipeline {
  normalizers::Precompiled precompiled;
  // Set when the normalizer is a Sequence; encode then turns each run of spaces into one marker.
  bool collapse_spaces;
  Unigram model;
  // Added-token contents, used only to skip golden texts that contain any of them.
  std::vector<std::string> added;
};

// Normalizes, turns spaces into the three-byte marker M, prepends M if the text does not start
// with it, then tokenizes each span from one M to the next. With collapsing, "a  b" becomes "MaMb"
// with spans "Ma" and "Mb"; without it, "MaMMb" gives "Ma", "M" and "Mb".
std::vector<std::uint32_t> encode(const Pipeline& p, std::string_view text) {
  std::string normalized;
  p.precompiled.normalize(text, normalized);
  std::string spaced;
  for (std::size_t i = 0; i < normalized.size(); ++i) {
    if (normalized[i] == ' ') {
      // The run is detected on the normalized text, whose previous byte is still a space, not on
      // spaced.
      if (p.collapse_spaces && i > 0 && normalized[i - 1] == ' ') continue;
      spaced += "\xe2\x96\x81";
    } else {
      spaced += normalized[i];
    }
  }
  std::vector<std::uint32_t> ids;
  // Empty normalized text yields no ids and no leading marker.
  if (spaced.empty()) return ids;
  if (spaced.rfind("\xe2\x96\x81", 0) != 0) spaced.insert(0, "\xe2\x96\x81");
  std::size_t begin = 0;
  while (begin < spaced.size()) {
    // The search starts one past begin so the marker at begin stays in its own span.
    std::size_t next = spaced.find("\xe2\x96\x81", begin + 1);
    if (next == std::string::npos) next = spaced.size();
    // tokenize appends, so the spans' ids follow one another in ids.
    const auto done = p.model.tokenize(std::string_view(spaced).substr(begin, next - begin), ids);
    EXPECT_TRUE(done.has_value()) << done.error();
    begin = next;
  }
  return ids;
}

// Returns nothing when the fixture is absent or its charsmap does not decode.
std::optional<Pipeline> load_pipeline(const std::string& name) {
  const auto json_path = shared_fixture("tokenizers/" + name + ".json");
  if (!json_path) return std::nullopt;
  const auto tokenizer = nlohmann::json::parse(read_file(*json_path));
  const auto& norm = tokenizer["normalizer"];
  // For a Sequence the charsmap is read from its first normalizer; the only other effect encode
  // applies is collapse_spaces.
  const auto& charsmap = norm["type"] == "Sequence" ? norm["normalizers"][0] : norm;
  auto precompiled =
      normalizers::Precompiled::from_base64(charsmap["precompiled_charsmap"].get<std::string>());
  EXPECT_TRUE(precompiled.has_value()) << precompiled.error();
  if (!precompiled) return std::nullopt;
  Pipeline p{std::move(*precompiled), norm["type"] == "Sequence", load(tokenizer["model"]), {}};
  for (const auto& t : tokenizer["added_tokens"]) p.added.push_back(t["content"]);
  return p;
}

// The reference's golden files: single texts without added tokens, ids inside <s> ... </s>.
TEST(Unigram, SharedXlmrGoldenFilesMatch) {
  for (const std::string name :
       {"xlmr-style-en1k-precompiled-only", "xlmr-style-en1k", "xlmr-style-ja8k"}) {
    SCOPED_TRACE(name);
    const auto golden = shared_fixture("tokenizer-golden/" + name + ".single-or-pair.jsonl");
    const auto p = load_pipeline(name);
    // GTEST_SKIP ends the whole test, so one missing fixture also skips the names after it.
    if (!golden || !p) GTEST_SKIP() << "../shared/fixtures is absent";
    std::istringstream lines(read_file(*golden));
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
      const auto c = nlohmann::json::parse(line);
      // Pair cases, those with a non-null "b", are skipped; only single texts are compared.
      if (c.contains("b") && !c["b"].is_null()) continue;
      const auto text = c["a"].get<std::string>();
      bool has_added = false;
      // Any added token's content found anywhere in the text excludes the case.
      for (const auto& a : p->added) has_added = has_added || text.find(a) != std::string::npos;
      if (has_added) continue;
      auto ids = c["ids"].get<std::vector<std::uint32_t>>();
      ASSERT_GE(ids.size(), 2u);
      // The first and last ids are dropped; the ASSERT_GE above keeps this range valid.
      ids = std::vector<std::uint32_t>(ids.begin() + 1, ids.end() - 1);
      EXPECT_EQ(encode(*p, text), ids) << text;
      ++checked;
    }
    // More than 30 cases must survive the filters for each fixture, so skipping cannot leave the
    // test empty.
    EXPECT_GT(checked, 30);
  }
}

// Our own texts made of each fixture's pieces, mixed with other characters, with the
// reference's ids: many near ties between splits, and scores that the reference reader rounds.
TEST(Unigram, SharedXlmrVocabulariesMatchOnOwnTexts) {
  const auto data = own_data("unigram_xlmr_fixtures.json");
  // The data file's two keys are fixture names handed to load_pipeline.
  ASSERT_EQ(data.size(), 2u);
  for (const auto& [name, cases] : data.items()) {
    SCOPED_TRACE(name);
    const auto p = load_pipeline(name);
    if (!p) GTEST_SKIP() << "../shared/fixtures is absent";
    for (const auto& c : cases) {
      const auto text = c["text"].get<std::string>();
      EXPECT_EQ(encode(*p, text), c["ids"].get<std::vector<std::uint32_t>>()) << text;
    }
  }
}

}  // namespace
}  // namespace tokenizers::models
