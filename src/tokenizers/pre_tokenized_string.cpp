/*
 * Resets a pre-tokenized string to a single piece and bounds its kept buffers.
 */
#include "tokenizers/pre_tokenized_string.h"

#include "tokenizers/kept_buffers.h"

namespace tokenizers {

void PreTokenizedString::reset(std::string_view text, bool at_origin) {
  buffer_.assign(text);
  pieces_.clear();
  // Empty text leaves no pieces at all, as split drops empty pieces.
  if (!text.empty()) pieces_.push_back({0, static_cast<std::uint32_t>(text.size()), at_origin});
}

void keep_bounded(PreTokenizedString& s) {
  keep_bounded(s.buffer_);
  keep_bounded(s.scratch_);
  keep_bounded(s.pieces_);
  keep_bounded(s.next_);
  keep_bounded(s.matches_);
  keep_bounded(s.merged_);
}

}  // namespace tokenizers
