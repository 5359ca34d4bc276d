#pragma once
// Replace: every match of a literal or a regular expression becomes the content.
#include <expected>
#include <string>

#include "json/value.h"
#include "tokenizers/normalized_string.h"
#include "tokenizers/regex.h"

namespace tokenizers::normalizers {

struct Replace {
  Regex pattern;
  std::string content;

  static std::expected<Replace, std::string> from_json(const tavo_json::Value& v);
  void apply(NormalizedString& s) const;
};

// The pattern of Replace and Split: {"String": literal} or {"Regex": expression}.
std::expected<Regex, std::string> parse_pattern(const tavo_json::Value& v,
                                                const std::string& where);

}  // namespace tokenizers::normalizers
