#pragma once
// NFC, NFD, NFKC and NFKD.
#include "tokenizers/normalized_string.h"
#include "tokenizers/unicode.h"

namespace tokenizers::normalizers {

struct UnicodeForm {
  unicode::Form form;
  void apply(NormalizedString& s) const { unicode::normalize(s.text, form, s.scratch); }
};

}  // namespace tokenizers::normalizers
