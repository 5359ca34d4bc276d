#pragma once
// The BERT normalizer: control characters dropped and white space made plain spaces, spaces
// around CJK ideographs, accents stripped (by default when lower-casing), lower-casing.
#include <expected>
#include <optional>
#include <string>

#include "json/value.h"
#include "tokenizers/normalized_string.h"

namespace tokenizers::normalizers {

struct Bert {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  std::optional<bool> strip_accents;
  bool lowercase = true;

  static std::expected<Bert, std::string> from_json(const tavo_json::Value& v);
  void apply(NormalizedString& s) const;
};

}  // namespace tokenizers::normalizers
