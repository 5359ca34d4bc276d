#pragma once
// Pre-tokenizers that split on character classes: BertPreTokenizer (white space removed,
// punctuation isolated), Whitespace (runs of word characters or of other non-space characters),
// WhitespaceSplit, Punctuation and Digits.
#include <expected>
#include <string>

#include "json/value.h"
#include "tokenizers/pre_tokenized_string.h"
#include "tokenizers/regex.h"

namespace tokenizers::pre_tokenizers {

struct Bert {
  void apply(PreTokenizedString& p) const;
};

struct Whitespace {
  Regex words;  // \w+|[^\w\s]+
  static std::expected<Whitespace, std::string> create();
  void apply(PreTokenizedString& p) const;
};

struct WhitespaceSplit {
  void apply(PreTokenizedString& p) const;
};

struct Punctuation {
  SplitBehavior behavior = SplitBehavior::Isolated;
  static std::expected<Punctuation, std::string> from_json(const tavo_json::Value& v);
  void apply(PreTokenizedString& p) const;
};

struct Digits {
  bool individual_digits = false;
  static std::expected<Digits, std::string> from_json(const tavo_json::Value& v);
  void apply(PreTokenizedString& p) const;
};

// Reads a split behavior name ("Removed", "Isolated", ...).
std::expected<SplitBehavior, std::string> parse_behavior(const tavo_json::Value& v,
                                                         const std::string& where);

}  // namespace tokenizers::pre_tokenizers
