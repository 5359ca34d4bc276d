#pragma once
// WordPiece: greedy longest-match-first over a word, pieces after the first looked up with the
// continuing prefix; a word that cannot be covered, or is longer than max_input_chars_per_word
// characters, becomes the unknown token.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "tokenizers/vocab.h"

namespace tokenizers::models {

class WordPiece {
 public:
  static std::expected<WordPiece, std::string> from_json(const tavo_json::Value& v);

  void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const {
    return vocab_.find(token);
  }
  std::size_t vocab_size() const { return vocab_.size(); }

 private:
  Vocab vocab_;
  // Tokens that start with the continuing prefix, keyed by what follows the prefix.
  Vocab continuations_;
  std::uint32_t unk_id_ = 0;
  std::size_t max_chars_ = 100;
};

}  // namespace tokenizers::models
