/*
 * Builds WordPiece from JSON and splits words greedily, longest match first. from_json reads the
 * unknown token, prefix and character limit with defaults, then derives continuations_ from the
 * vocabulary. tokenize takes the first piece from vocab_ and every later piece from
 * continuations_, so "##ing" matches as "ing" after the first piece. A word is rolled back to one
 * unknown id if any position has no match.
 */
#include "tokenizers/models/wordpiece/wordpiece.h"

#include <algorithm>

#include "tokenizers/json_fields.h"
#include "tokenizers/models/vocab_json.h"

namespace tokenizers::models {

std::expected<WordPiece, std::string> WordPiece::from_json(const tavo_json::Value& v) {
  Fields f(v, "model `WordPiece`");
  // Defaults: "[UNK]", "##" and 100 characters; the unknown token must be in the vocabulary.
  auto unk = f.string_or("unk_token", "[UNK]");
  if (!unk) return std::unexpected(unk.error());
  auto prefix = f.string_or("continuing_subword_prefix", "##");
  if (!prefix) return std::unexpected(prefix.error());
  auto max_chars = f.uint_or("max_input_chars_per_word", 100);
  if (!max_chars) return std::unexpected(max_chars.error());
  const auto* vocab_json = f.find("vocab");
  if (vocab_json == nullptr) return std::unexpected(f.missing("vocab"));
  auto vocab = read_vocab(*vocab_json, f.where());
  if (!vocab) return std::unexpected(vocab.error());

  WordPiece wp;
  wp.vocab_ = std::move(*vocab);
  const auto unk_id = wp.vocab_.find(*unk);
  if (!unk_id) {
    return std::unexpected(f.where() + ": the unknown token \"" + std::string(*unk) +
                           "\" is not in the vocabulary");
  }
  wp.unk_id_ = *unk_id;
  wp.max_chars_ = *max_chars;
  wp.continuations_.reserve(wp.vocab_.size());
  const std::string_view pre = *prefix;
  // Strips the prefix from each matching token, e.g. "##ing" is keyed as "ing". Tokens that strip
  // to the same key keep whichever for_each visits last.
  wp.vocab_.for_each([&](std::string_view token, std::uint32_t id) {
    if (token.starts_with(pre)) wp.continuations_.insert_or_assign(token.substr(pre.size()), id);
  });
  return wp;
}

void WordPiece::tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const {
  // Counting characters stops as soon as the limit is passed.
  std::size_t chars = 0;
  for (char c : word) {
    // Counts lead bytes, not continuation bytes. A word of 101 characters with a limit of 100
    // becomes one unknown id.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++chars > max_chars_) {
      ids.push_back(unk_id_);
      return;
    }
  }
  // The ids appended for this word start at mark, so a failed word can be removed.
  const std::size_t mark = ids.size();
  std::size_t start = 0;
  while (start < word.size()) {
    const Vocab& table = start == 0 ? vocab_ : continuations_;
    // No token is longer than the table's longest, so the search starts there, on a character
    // boundary.
    std::size_t end = std::min(word.size(), start + table.max_length());
    while (end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
    std::optional<std::uint32_t> found;
    // Shrinks end one whole character at a time and tries each shorter candidate.
    while (end > start) {
      found = table.find(word.substr(start, end - start));
      if (found) break;
      --end;
      while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
    }
    if (!found) {
      // Drops this word's pieces already pushed and emits a single unknown id instead.
      ids.resize(mark);
      ids.push_back(unk_id_);
      return;
    }
    ids.push_back(*found);
    start = end;
  }
}

}  // namespace tokenizers::models
