#pragma once
// The Precompiled normalizer stage: a sentencepiece character map, applied by the Precompiled
// component in precompiled.h.
#include <expected>
#include <string>
#include <string_view>

#include "tokenizers/normalizers/precompiled.h"

#include "json/value.h"
#include "tokenizers/normalized_string.h"

namespace tokenizers::normalizers {

struct Charsmap {
  Precompiled map;

  static std::expected<Charsmap, std::string> from_json(const tavo_json::Value& v);
  void apply(NormalizedString& s) const {
    s.scratch.clear();
    map.normalize(s.text, s.scratch);
    s.commit();
  }
};

}  // namespace tokenizers::normalizers
