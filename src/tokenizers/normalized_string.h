#pragma once
// The carrier of the normalizing stage: the text of one segment as normalization rewrites it.
#include <string>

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

}  // namespace tokenizers
