#include "tokenizers/pre_tokenized_string.h"

namespace tokenizers {

void PreTokenizedString::reset(std::string_view text, bool at_origin) {
  buffer_.assign(text);
  pieces_.clear();
  if (!text.empty()) pieces_.push_back({0, static_cast<std::uint32_t>(text.size()), at_origin});
}

}  // namespace tokenizers
