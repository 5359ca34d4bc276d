#pragma once
// WordLevel: a word is one token, or the unknown token.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "tokenizers/vocab.h"

namespace tokenizers::models {

class WordLevel {
 public:
  static std::expected<WordLevel, std::string> from_json(const tavo_json::Value& v);

  // Fails on a word outside the vocabulary when the unknown token is not in it either.
  std::expected<void, std::string> tokenize(std::string_view word,
                                            std::vector<std::uint32_t>& ids) const;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const {
    return vocab_.find(token);
  }
  std::size_t vocab_size() const { return vocab_.size(); }

 private:
  Vocab vocab_;
  std::optional<std::uint32_t> unk_id_;
};

}  // namespace tokenizers::models
