#pragma once
// The carrier of the normalizing stage: the text of one segment as normalization rewrites it.
#include <string>
#include <string_view>

#include "tokenizers/unicode.h"

namespace tokenizers {

struct NormalizedString {
  std::string text;
  // Whether the text still starts with what stood first in the whole input (the "first"
  // prepend scheme asks); a normalizer that drops the leading character clears it.
  bool at_origin = false;
  // A buffer a normalizer writes into before swapping it with text; kept for its capacity.
  std::string scratch;

  // Swaps the written scratch buffer in as the new text.
  void commit() { text.swap(scratch); }
};

// Rewrites the text one character at a time: f(c, bytes, out) appends what the character c
// (whose UTF-8 form is bytes) becomes; appending nothing drops it. Dropping the leading
// character clears at_origin.
template <class F>
void rewrite_chars(NormalizedString& s, F&& f) {
  std::string& out = s.scratch;
  out.clear();
  out.reserve(s.text.size());
  const std::string_view in = s.text;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::next(in, pos);
    const std::size_t before = out.size();
    f(c, in.substr(start, pos - start), out);
    if (start == 0 && out.size() == before) s.at_origin = false;
  }
  s.commit();
}

}  // namespace tokenizers
