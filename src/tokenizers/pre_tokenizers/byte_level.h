#pragma once
// ByteLevel: an optional leading space, the GPT-2 split expression, then every byte of a piece
// mapped to its printable stand-in character.
#include <expected>
#include <optional>
#include <string>

#include "json/value.h"
#include "tokenizers/pre_tokenized_string.h"
#include "tokenizers/regex.h"

namespace tokenizers::pre_tokenizers {

struct ByteLevel {
  bool add_prefix_space = true;
  std::optional<Regex> split;  // absent when use_regex is false

  static std::expected<ByteLevel, std::string> from_json(const tavo_json::Value& v);
  void apply(PreTokenizedString& p) const;
};

// Appends the byte-level form of text: each byte as its stand-in character.
void append_byte_level(std::string_view text, std::string& out);

}  // namespace tokenizers::pre_tokenizers
