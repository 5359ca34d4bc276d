#include "tokenizers/pre_tokenized_string.h"

#include "tokenizers/kept_buffers.h"

namespace tokenizers {

void PreTokenizedString::reset(std::string_view text, bool at_origin) {
  buffer_.assign(text);
  pieces_.clear();
  if (!text.empty()) pieces_.push_back({0, static_cast<std::uint32_t>(text.size()), at_origin});
}

void PreTokenizedString::keep_bounded() {
  tokenizers::keep_bounded(buffer_);
  tokenizers::keep_bounded(scratch_);
  tokenizers::keep_bounded(pieces_);
  tokenizers::keep_bounded(next_);
  tokenizers::keep_bounded(matches_);
  tokenizers::keep_bounded(merged_);
}

}  // namespace tokenizers
