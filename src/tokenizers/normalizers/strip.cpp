/*
 * Implements Strip, which trims whitespace characters from either end, StripAccents, which drops
 * mark characters, and Lowercase; the latter two go character by character through rewrite_chars.
 */
#include "tokenizers/normalizers/strip.h"

#include "tokenizers/json_fields.h"
#include "tokenizers/unicode.h"

namespace tokenizers::normalizers {

std::expected<Strip, std::string> Strip::from_json(const tavo_json::Value& v) {
  Fields f(v, "normalizer `Strip`");
  auto left = f.boolean_or("strip_left", true);
  if (!left) return std::unexpected(left.error());
  auto right = f.boolean_or("strip_right", true);
  if (!right) return std::unexpected(right.error());
  return Strip{*left, *right};
}

void Strip::apply(NormalizedString& s) const {
  const std::string_view t = s.text;
  std::size_t begin = 0;
  std::size_t end = t.size();
  if (left) {
    while (begin < end) {
      std::size_t pos = begin;
      if (!unicode::is_whitespace(unicode::next(t, pos))) break;
      begin = pos;
    }
  }
  if (right) {
    while (end > begin) {
      std::size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
      std::size_t pos = start;
      if (!unicode::is_whitespace(unicode::next(t, pos))) break;
      end = start;
    }
  }
  // Only a strip that removes leading bytes yet leaves some text clears the flag; all-whitespace
  // text has begin equal to its size and keeps it.
  if (begin > 0 && begin < t.size()) s.at_origin = false;
  // Erasing the tail first keeps begin a valid position for the second erase.
  s.text.erase(end);
  s.text.erase(0, begin);
}

void StripAccents::apply(NormalizedString& s, bool decompose) const {
  // Pure ASCII text has no marks, so the rewrite is skipped.
  if (unicode::is_ascii(s.text)) return;
  if (decompose) unicode::normalize(s.text, unicode::Form::Nfd, s.scratch);
  // The BERT normalizer drops non-spacing marks; StripAccents drops every mark.
  rewrite_chars(s, [&](char32_t c, std::string_view bytes, std::string& out) {
    if (!(decompose ? unicode::is_mark_nonspacing(c) : unicode::is_mark(c))) out += bytes;
  });
}

void lowercase_into(NormalizedString& s) {
  rewrite_chars(s, [](char32_t c, std::string_view, std::string& out) {
    unicode::append_lowercase(out, c);
  });
}

void Lowercase::apply(NormalizedString& s) const { lowercase_into(s); }

}  // namespace tokenizers::normalizers
