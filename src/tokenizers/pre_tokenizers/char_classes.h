#pragma once
// Pre-tokenizers that split on character classes: BertPreTokenizer (white space removed,
// punctuation isolated), Whitespace (runs of word characters or of other non-space characters),
// WhitespaceSplit, Punctuation and Digits.
#include <expected>
#include <string>

#include "json/value.h"
#include "tokenizers/pre_tokenized_string.h"

namespace tokenizers::pre_tokenizers {

struct Bert {
  void apply(PreTokenizedString& p) const;
};

// Runs of word characters and runs of other non-space characters (\w+|[^\w\s]+ with the
// Unicode word class, not the regular-expression library's own).
struct Whitespace {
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
