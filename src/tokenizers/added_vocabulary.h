#pragma once
// Added tokens: found in the input before the normalizer runs (tokens with normalized false)
// and in each normalized segment afterwards (normalized true), leftmost-longest, with the
// single_word, lstrip and rstrip rules; their ids are assigned as the reference library does.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "tokenizers/models/models.h"
#include "tokenizers/normalizers/normalizers.h"

namespace tokenizers {

struct AddedToken {
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
};

// A part of a searched text: an added token's id, or a range of text between tokens.
struct Segment {
  std::uint32_t start;
  std::uint32_t end;
  std::optional<std::uint32_t> id;
};

// Leftmost-longest search over a fixed set of patterns.
class TokenMatcher {
 public:
  void add(std::string pattern, std::uint32_t token);
  // Sorts each first byte's patterns longest first; call once after the last add.
  void finish();
  bool empty() const { return patterns_.empty(); }
  // The longest pattern at text[pos], if any: (pattern length, token index).
  std::optional<std::pair<std::size_t, std::uint32_t>> longest_at(std::string_view text,
                                                                  std::size_t pos) const;
  // The first position at or after pos where a pattern may start.
  std::size_t next_candidate(std::string_view text, std::size_t pos) const;

 private:
  struct Pattern {
    std::string text;
    std::uint32_t token;
  };
  std::vector<Pattern> patterns_;
  std::array<std::vector<std::uint32_t>, 256> by_first_byte_;
};

class AddedVocabulary {
 public:
  // Reads the "added_tokens" list and assigns ids against the model; normalized tokens are
  // matched in their normalized form.
  static std::expected<AddedVocabulary, std::string> create(
      const tavo_json::Value* added_tokens, const models::Model& model,
      const normalizers::Normalizer* normalizer);

  // Splits text into segments by the tokens that are matched before normalization...
  void split_raw(std::string_view text, std::vector<Segment>& out) const {
    split(text, raw_, out);
  }
  // ... and by those matched in normalized text.
  void split_normalized(std::string_view text, std::vector<Segment>& out) const {
    split(text, normalized_, out);
  }
  std::optional<std::uint32_t> token_to_id(std::string_view content) const;

 private:
  struct Entry {
    AddedToken token;
    std::uint32_t id;
  };
  void split(std::string_view text, const TokenMatcher& matcher, std::vector<Segment>& out) const;

  std::vector<Entry> entries_;  // in the order the tokens were added
  TokenMatcher raw_;
  TokenMatcher normalized_;
};

}  // namespace tokenizers
