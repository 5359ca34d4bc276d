/*
 * Checks PieceTrie against a std::map over random vocabularies, for exact lookup with find and for
 * for_each_prefix, which reports every piece that starts at a given offset of a text. Further
 * cases cover building from no pieces and from one piece of 200000 bytes. The random generator has
 * a fixed seed, so each run builds the same vocabulary and asks the same queries.
 */
#include "tokenizers/models/unigram/piece_trie.h"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tokenizers::models::unigram {
namespace {

// Thousands of pieces over a few bytes (shared prefixes, multi-byte characters, duplicates) make
// the double array pack tightly; every lookup must agree with a plain map.
TEST(PieceTrie, AgreesWithAMapOnDenseVocabularies) {
  const std::vector<std::string> alphabet = {
      "a", "b", "c", "\xe2\x96\x81", "\xc3\xa9", "\xff", std::string(1, '\0')};
  // Seed 7 makes every vocabulary and every query the same on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  const auto random_text = [&](std::size_t max_chars) {
    std::string s;
    // n runs from 1 to max_chars alphabet entries, so the string is never empty; the entries
    // differ in byte length, so max_chars counts entries, not bytes.
    const std::size_t n = 1 + rng() % max_chars;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };

  std::vector<std::string> storage;
  for (int i = 0; i < 6000; ++i) storage.push_back(random_text(6));
  // The empty piece goes in last, so find("") must return its id, 6000.
  storage.push_back("");
  std::vector<std::pair<std::string_view, std::uint32_t>> pieces;
  std::map<std::string, std::uint32_t> expected;
  for (std::size_t i = 0; i < storage.size(); ++i) {
    pieces.emplace_back(storage[i], static_cast<std::uint32_t>(i));
    expected[storage[i]] = static_cast<std::uint32_t>(i);  // later duplicates win
  }
  const PieceTrie trie = PieceTrie::build(pieces);

  // Every distinct piece must map to the id of its last occurrence, as kept in expected.
  for (const auto& [piece, id] : expected) EXPECT_EQ(trie.find(piece), id) << piece;
  for (int i = 0; i < 3000; ++i) {
    // Up to 9 entries, longer than any piece of at most 6, so many queries must miss.
    const std::string text = random_text(9);
    const auto it = expected.find(text);
    EXPECT_EQ(trie.find(text), it == expected.end() ? std::nullopt : std::optional(it->second));

    // text is never empty, so the modulo is defined and begin is a valid offset.
    const std::size_t begin = rng() % text.size();
    std::vector<std::pair<std::size_t, std::uint32_t>> found;
    trie.for_each_prefix(text, begin,
                         [&](std::size_t len, std::uint32_t id) { found.emplace_back(len, id); });
    std::vector<std::pair<std::size_t, std::uint32_t>> want;
    // Lengths start at 1 and rise, so the empty piece is never a prefix hit, and found must list
    // its hits in the same ascending order of length.
    for (std::size_t len = 1; begin + len <= text.size(); ++len) {
      const auto hit = expected.find(text.substr(begin, len));
      if (hit != expected.end()) want.emplace_back(len, hit->second);
    }
    EXPECT_EQ(found, want) << text << " from " << begin;
  }
}

TEST(PieceTrie, EmptyTrieFindsNothing) {
  const PieceTrie trie = PieceTrie::build({});
  EXPECT_EQ(trie.find(""), std::nullopt);
  EXPECT_EQ(trie.find("a"), std::nullopt);
  int calls = 0;
  trie.for_each_prefix("abc", 0, [&](std::size_t, std::uint32_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(PieceTrie, VeryLongPieceBuildsWithoutRecursion) {
  const std::string longest(200000, 'z');
  const PieceTrie trie = PieceTrie::build({{longest, 0}, {"z", 1}});
  EXPECT_EQ(trie.find(longest), 0u);
  // 199999 bytes of 'z' are a prefix of the long piece but neither piece itself, so lookup must
  // not stop early or run to the end.
  EXPECT_EQ(trie.find(longest.substr(1)), std::nullopt);
}

}  // namespace
}  // namespace tokenizers::models::unigram
