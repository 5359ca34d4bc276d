/*
 * Reads the added-token list, gives each distinct content an id against the model's vocabulary,
 * and builds two TokenMatcher indexes: raw_ for tokens with normalized false, and normalized_ for
 * the others, stored in their normalized form. TokenMatcher buckets patterns by first byte, and
 * after finish each bucket is ordered longest first, so the first hit of longest_at is the longest
 * match there. split jumps from candidate to candidate, applies single_word, lstrip and rstrip to
 * each hit and emits alternating gap and token byte ranges. create calls finish on both matchers,
 * which split relies on.
 */
#include "tokenizers/added_vocabulary.h"

#include <algorithm>

#include "tokenizers/json_fields.h"
#include "tokenizers/unicode.h"

namespace tokenizers {

// An empty pattern has no first byte to bucket under and is dropped. The bucket records the index
// the pattern is about to take in patterns_.
void TokenMatcher::add(std::string pattern, std::uint32_t token) {
  if (pattern.empty()) return;
  const auto first = static_cast<unsigned char>(pattern[0]);
  by_first_byte_[first].push_back(static_cast<std::uint32_t>(patterns_.size()));
  patterns_.push_back({std::move(pattern), token});
}

// The sort is stable, so patterns of equal length keep their add order; for two identical texts
// the one added first is found.
void TokenMatcher::finish() {
  for (auto& list : by_first_byte_) {
    std::stable_sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
      return patterns_[a].text.size() > patterns_[b].text.size();
    });
  }
}

// Requires pos < text.size(). With "<s" and "<s>" in the bucket of '<', text "<s>x" at 0 returns
// (3, token of "<s>"), because the longer pattern is tried first.
std::optional<std::pair<std::size_t, std::uint32_t>> TokenMatcher::longest_at(
    std::string_view text, std::size_t pos) const {
  const std::string_view rest = text.substr(pos);
  for (std::uint32_t i : by_first_byte_[static_cast<unsigned char>(text[pos])]) {
    const Pattern& p = patterns_[i];
    if (rest.starts_with(p.text)) return std::pair{p.text.size(), p.token};
  }
  return std::nullopt;
}

// Returns text.size() when no later byte begins a pattern.
std::size_t TokenMatcher::next_candidate(std::string_view text, std::size_t pos) const {
  while (pos < text.size() && by_first_byte_[static_cast<unsigned char>(text[pos])].empty()) ++pos;
  return pos;
}

namespace {

// The character before `end` / at `start`, or nullopt at the edge of the text.
std::optional<char32_t> char_before(std::string_view text, std::size_t end) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte of the previous character, then
  // decodes it forward.
  if (end == 0) return std::nullopt;
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return unicode::next(text, start);
}

std::optional<char32_t> char_at(std::string_view text, std::size_t start) {
  if (start >= text.size()) return std::nullopt;
  return unicode::next(text, start);
}

// `index` names the token in error messages. A flag that is absent keeps its default (normalized
// true, the rest false). "id" must be present and fit in 32 bits, but its value is not kept.
std::expected<AddedToken, std::string> read_token(const tavo_json::Value& v, std::size_t index) {
  Fields f(v, "added token " + std::to_string(index));
  if (!v.is_object()) return std::unexpected(f.where() + " must be an object");
  AddedToken t;
  auto content = f.string("content");
  if (!content) return std::unexpected(content.error());
  t.content = std::string(*content);
  for (auto [key, field] : {std::pair{"single_word", &t.single_word}, std::pair{"lstrip", &t.lstrip},
                            std::pair{"rstrip", &t.rstrip}, std::pair{"normalized", &t.normalized},
                            std::pair{"special", &t.special}}) {
    auto b = f.boolean_or(key, *field);
    if (!b) return std::unexpected(b.error());
    *field = *b;
  }
  const auto* id = f.find("id");
  if (id == nullptr) return std::unexpected(f.missing("id"));
  if (!as_id(*id)) return std::unexpected(f.wrong_type("id", "an integer from 0 to 4294967295"));
  return t;
}

}  // namespace

std::optional<std::uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
  for (const Entry& e : entries_) {
    if (e.token.content == content) return e.id;
  }
  return std::nullopt;
}

std::expected<AddedVocabulary, std::string> AddedVocabulary::create(
    const tavo_json::Value* added_tokens, const models::Model& model,
    const normalizers::Normalizer* normalizer) {
  AddedVocabulary av;
  // A null pointer or a JSON null gives an empty vocabulary with both matchers empty.
  if (added_tokens == nullptr || added_tokens->is_null()) return av;
  if (!added_tokens->is_array()) {
    return std::unexpected(std::string("field `added_tokens` must be an array"));
  }
  std::vector<AddedToken> tokens;
  tokens.reserve(added_tokens->size());
  for (std::size_t i = 0; i < added_tokens->size(); ++i) {
    auto t = read_token((*added_tokens)[i], i);
    if (!t) return std::unexpected(t.error());
    tokens.push_back(std::move(*t));
  }

  // Ids: a token already known (added before, or in the model's vocabulary) keeps that id; a new
  // one takes the next id after the vocabulary and the tokens added so far. The "id" written in
  // the file is not used.
  const auto vocab_size = static_cast<std::uint32_t>(models::vocab_size(model));
  std::vector<std::string_view> special_order;  // special tokens first, then the others
  std::vector<std::string_view> other_order;
  for (const AddedToken& t : tokens) {
    if (t.special && !t.content.empty() &&
        std::find(special_order.begin(), special_order.end(), t.content) == special_order.end()) {
      special_order.push_back(t.content);
    }
  }
  std::optional<std::uint32_t> max_added;
  for (const AddedToken& t : tokens) {
    // Empty contents are skipped, and a repeated content keeps the first token's id and flags.
    if (t.content.empty() || av.token_to_id(t.content)) continue;
    std::uint32_t id;
    if (const auto known = models::token_to_id(model, t.content)) {
      id = *known;
    } else if (!max_added) {
      id = vocab_size;
    } else {
      id = (*max_added >= vocab_size || vocab_size == 0) ? *max_added + 1 : vocab_size;
    }
    max_added = max_added ? std::max(*max_added, id) : id;
    av.entries_.push_back({t, id});
    if (std::find(special_order.begin(), special_order.end(), t.content) == special_order.end()) {
      other_order.push_back(t.content);
    }
  }

  // Special tokens are added to the matchers first, so under the stable sort they win ties with
  // non-special tokens of the same length and first byte.
  std::vector<std::string_view> order = special_order;
  order.insert(order.end(), other_order.begin(), other_order.end());
  for (std::string_view content : order) {
    const auto it = std::find_if(av.entries_.begin(), av.entries_.end(),
                                 [&](const Entry& e) { return e.token.content == content; });
    if (it == av.entries_.end()) continue;
    const auto index = static_cast<std::uint32_t>(it - av.entries_.begin());
    if (!it->token.normalized) {
      av.raw_.add(it->token.content, index);
      continue;
    }
    // The normalizer runs on the content, and the result is the pattern; a content that normalizes
    // to nothing is dropped by add.
    NormalizedString ns;
    ns.text = it->token.content;
    if (normalizer != nullptr) normalizers::apply(*normalizer, ns);
    av.normalized_.add(std::move(ns.text), index);
  }
  av.raw_.finish();
  av.normalized_.finish();
  return av;
}

void AddedVocabulary::split(std::string_view text, const TokenMatcher& matcher,
                            std::vector<Segment>& out) const {
  out.clear();
  if (text.empty()) return;
  std::size_t emitted = 0;  // the end of what has been handed out
  // With no patterns the loop is skipped and the whole text becomes one gap segment.
  std::size_t pos = matcher.empty() ? text.size() : matcher.next_candidate(text, 0);
  while (pos < text.size()) {
    const auto hit = matcher.longest_at(text, pos);
    if (!hit) {
      pos = matcher.next_candidate(text, pos + 1);
      continue;
    }
    std::size_t start = pos;
    std::size_t stop = pos + hit->first;
    // pos is moved past the match before the rules below are checked. A hit that single_word
    // rejects is skipped whole: no shorter or overlapping pattern inside it is tried.
    pos = matcher.next_candidate(text, stop);  // the search goes on after this match either way
    const Entry& e = entries_[hit->second];
    if (e.token.single_word) {
      const auto before = char_before(text, start);
      const auto after = char_at(text, stop);
      // Either edge of the text counts as a non-word side; "ab" in "xab " is rejected because 'x'
      // comes before it.
      if ((before && unicode::is_word(*before)) || (after && unicode::is_word(*after))) continue;
    }
    if (e.token.lstrip) {
      std::size_t s = start;
      while (s > 0) {
        std::size_t b = s - 1;
        while (b > 0 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
        std::size_t p = b;
        if (!unicode::is_whitespace(unicode::next(text, p))) break;
        s = b;
      }
      // Whitespace already covered by an earlier segment is not taken again. Example: "a <s> b"
      // with lstrip on "<s>" moves start from 2 to 1, giving [0,1) gap, [1,5) token, [5,7) gap.
      start = std::max(s, emitted);
    }
    if (e.token.rstrip) {
      while (stop < text.size()) {
        std::size_t p = stop;
        // next moves p past one character, so stop grows one whole character at a time.
        if (!unicode::is_whitespace(unicode::next(text, p))) break;
        stop = p;
      }
    }
    // The text between the last emitted end and this token becomes a gap segment with no id.
    if (emitted < start) {
      out.push_back({static_cast<std::uint32_t>(emitted), static_cast<std::uint32_t>(start), {}});
    }
    out.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(stop), e.id});
    emitted = stop;
  }
  if (emitted != text.size()) {
    out.push_back({static_cast<std::uint32_t>(emitted), static_cast<std::uint32_t>(text.size()), {}});
  }
}

}  // namespace tokenizers
