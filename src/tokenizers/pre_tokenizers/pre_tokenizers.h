#pragma once
// The pre-tokenizing stage: every pre-tokenizer the format knows, as one closed set.
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"
#include "tokenizers/pre_tokenized_string.h"
#include "tokenizers/pre_tokenizers/byte_level.h"
#include "tokenizers/pre_tokenizers/char_classes.h"
#include "tokenizers/pre_tokenizers/metaspace.h"
#include "tokenizers/pre_tokenizers/split.h"

namespace tokenizers::pre_tokenizers {

struct PreTokenizer;

// Applies its pre-tokenizers in order, each to the pieces the previous one left.
struct Sequence {
  std::vector<PreTokenizer> pre_tokenizers;
};

struct PreTokenizer {
  std::variant<Bert, Whitespace, WhitespaceSplit, Metaspace, ByteLevel, Split, Punctuation, Digits,
               Sequence>
      component;
};

std::expected<PreTokenizer, std::string> parse_pre_tokenizer(const tavo_json::Value& v);
void apply(const PreTokenizer& p, PreTokenizedString& s);

}  // namespace tokenizers::pre_tokenizers
