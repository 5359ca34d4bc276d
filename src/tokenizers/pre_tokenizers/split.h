#pragma once
// Split: on the matches of a literal or a regular expression, with a split behavior, or on
// what lies between the matches (invert).
#include <expected>
#include <string>

#include "json/value.h"
#include "tokenizers/pre_tokenized_string.h"
#include "tokenizers/regex.h"

namespace tokenizers::pre_tokenizers {

struct Split {
  Regex pattern;
  SplitBehavior behavior;
  bool invert;

  static std::expected<Split, std::string> from_json(const tavo_json::Value& v);
  void apply(PreTokenizedString& p) const {
    p.split_matches(
        [&](std::string_view t, std::vector<Match>& out) { pattern.find_matches(t, out); },
        behavior, invert);
  }
};

}  // namespace tokenizers::pre_tokenizers
