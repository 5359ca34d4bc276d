#pragma once
// Strip (white space at either end), StripAccents (non-spacing marks) and Lowercase.
#include <expected>
#include <string>

#include "json/value.h"
#include "tokenizers/normalized_string.h"

namespace tokenizers::normalizers {

struct Strip {
  bool left = true;
  bool right = true;
  static std::expected<Strip, std::string> from_json(const tavo_json::Value& v);
  void apply(NormalizedString& s) const;
};

struct StripAccents {
  void apply(NormalizedString& s) const { apply(s, false); }
  // With decompose, the text is put in NFD first (the BERT normalizer's accent stripping).
  void apply(NormalizedString& s, bool decompose) const;
};

struct Lowercase {
  void apply(NormalizedString& s) const;
};

// Lower-cases the text in place through the scratch buffer.
void lowercase_into(NormalizedString& s);

}  // namespace tokenizers::normalizers
