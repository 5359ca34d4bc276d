#pragma once
// The Precompiled normalizer stage: a sentencepiece character map, applied by the Precompiled
// component in precompiled.h. Until that component is part of the build, definitions that name
// it fail to load with an error that says so.
#include <expected>
#include <string>
#include <string_view>

#if __has_include("tokenizers/normalizers/precompiled.h")
#include "tokenizers/normalizers/precompiled.h"
#else
namespace tokenizers::normalizers {
class Precompiled {
 public:
  static std::expected<Precompiled, std::string> from_base64(std::string_view) {
    return std::unexpected(std::string("the Precompiled normalizer is not available in this build"));
  }
  void normalize(std::string_view, std::string&) const {}
};
}  // namespace tokenizers::normalizers
#endif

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
