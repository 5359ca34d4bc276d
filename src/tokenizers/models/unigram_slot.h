#pragma once
// The Unigram model, implemented in models/unigram/unigram.h. Until that component is part of
// the build, definitions that name it fail to load with an error that says so.
#if __has_include("tokenizers/models/unigram/unigram.h")
#include "tokenizers/models/unigram/unigram.h"
#else
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tokenizers::models {
class Unigram {
 public:
  static std::expected<Unigram, std::string> from_json(const tavo_json::Value&) {
    return std::unexpected(std::string("the Unigram model is not available in this build"));
  }
  void tokenize(std::string_view, std::vector<std::uint32_t>&) const {}
  std::optional<std::uint32_t> token_to_id(std::string_view) const { return std::nullopt; }
  std::size_t vocab_size() const { return 0; }
};
}  // namespace tokenizers::models
#endif
