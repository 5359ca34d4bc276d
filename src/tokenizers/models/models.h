#pragma once
// The model stage: the four models of the format, as one closed set.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.h"
#include "tokenizers/models/bpe/bpe.h"
#include "tokenizers/models/unigram/unigram.h"
#include "tokenizers/models/wordlevel/wordlevel.h"
#include "tokenizers/models/wordpiece/wordpiece.h"

namespace tokenizers::models {

struct Model {
  std::variant<WordPiece, Bpe, WordLevel, Unigram> component;
};

// Reads the model block; one without "type" is inferred from its fields (see models.cpp).
std::expected<Model, std::string> parse_model(const tavo_json::Value& v);

// Appends the ids of one pre-tokenized piece.
std::expected<void, std::string> tokenize(const Model& m, std::string_view piece,
                                          std::vector<std::uint32_t>& ids);
std::optional<std::uint32_t> token_to_id(const Model& m, std::string_view token);
std::size_t vocab_size(const Model& m);

}  // namespace tokenizers::models
