/*
 * Builds a Split from JSON. pattern and behavior are required and are read with the parsers shared
 * with the Replace normalizer and Punctuation; invert defaults to false.
 */
#include "tokenizers/pre_tokenizers/split.h"

#include "tokenizers/json_fields.h"
#include "tokenizers/normalizers/replace.h"
#include "tokenizers/pre_tokenizers/char_classes.h"

namespace tokenizers::pre_tokenizers {

std::expected<Split, std::string> Split::from_json(const tavo_json::Value& v) {
  Fields f(v, "pre-tokenizer `Split`");
  // This uses find, not find_non_null, so a null pattern counts as present and is passed on to
  // parse_pattern.
  const auto* pattern = f.find("pattern");
  if (pattern == nullptr) return std::unexpected(f.missing("pattern"));
  auto regex = normalizers::parse_pattern(*pattern, f.where());
  if (!regex) return std::unexpected(regex.error());
  const auto* b = f.find("behavior");
  if (b == nullptr) return std::unexpected(f.missing("behavior"));
  auto behavior = parse_behavior(*b, f.where());
  if (!behavior) return std::unexpected(behavior.error());
  auto invert = f.boolean_or("invert", false);
  if (!invert) return std::unexpected(invert.error());
  return Split{std::move(*regex), *behavior, *invert};
}

}  // namespace tokenizers::pre_tokenizers
