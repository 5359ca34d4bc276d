#pragma once
// The normalizing stage: every normalizer the format knows, as one closed set.
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"
#include "tokenizers/normalized_string.h"
#include "tokenizers/normalizers/bert.h"
#include "tokenizers/normalizers/charsmap.h"
#include "tokenizers/normalizers/prepend.h"
#include "tokenizers/normalizers/replace.h"
#include "tokenizers/normalizers/strip.h"
#include "tokenizers/normalizers/unicode_form.h"

namespace tokenizers::normalizers {

struct Normalizer;

// Applies its normalizers in order.
struct Sequence {
  std::vector<Normalizer> normalizers;
};

struct Normalizer {
  std::variant<Bert, Strip, StripAccents, UnicodeForm, Lowercase, Replace, Prepend, Nmt, Charsmap,
               Sequence>
      component;
};

// Reads {"type": ..., ...}; an unknown type is an error that names it.
std::expected<Normalizer, std::string> parse_normalizer(const tavo_json::Value& v);
void apply(const Normalizer& n, NormalizedString& s);

}  // namespace tokenizers::normalizers
