#pragma once
// Prepend (a text before every non-empty segment) and Nmt (the NMT control-character cleanup).
#include <expected>
#include <string>

#include "json/value.h"
#include "tokenizers/normalized_string.h"

namespace tokenizers::normalizers {

struct Prepend {
  std::string prepend;
  static std::expected<Prepend, std::string> from_json(const tavo_json::Value& v);
  void apply(NormalizedString& s) const {
    if (!s.text.empty()) s.text.insert(0, prepend);
  }
};

struct Nmt {
  void apply(NormalizedString& s) const;
};

}  // namespace tokenizers::normalizers
