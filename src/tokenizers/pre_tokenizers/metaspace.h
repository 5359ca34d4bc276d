#pragma once
// Metaspace: spaces become the replacement character (U+2581 by default), which is prepended
// as the scheme says and on which the piece is split, each replacement starting a new piece.
#include <expected>
#include <string>

#include "json/value.h"
#include "tokenizers/pre_tokenized_string.h"

namespace tokenizers::pre_tokenizers {

struct Metaspace {
  enum class Prepend { Always, First, Never };
  char32_t replacement = 0x2581;
  std::string replacement_utf8;
  Prepend prepend = Prepend::Always;
  bool split = true;

  static std::expected<Metaspace, std::string> from_json(const tavo_json::Value& v);
  void apply(PreTokenizedString& p) const;
};

}  // namespace tokenizers::pre_tokenizers
