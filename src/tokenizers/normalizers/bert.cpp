/*
 * Applies the BERT normalizer in one character pass, then optional follow-up steps. The pass drops
 * controls, turns white space into spaces, pads CJK ideographs with spaces, and lower-cases when
 * no accent stripping follows. ASCII bytes take a fast path without decoding. Accent stripping and
 * any deferred lower-casing run afterwards on the committed text. Dropping the first character
 * clears at_origin.
 */
#include "tokenizers/normalizers/bert.h"

#include "tokenizers/json_fields.h"
#include "tokenizers/normalizers/strip.h"
#include "tokenizers/unicode.h"

namespace tokenizers::normalizers {

namespace {

// Code-point ranges that get a space on each side when handle_chinese_chars is on.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Dropped by clean_text: NUL, the replacement character and "other" characters except the three
// white-space controls.
bool is_dropped(char32_t c) {
  // Tab, line feed and carriage return are kept here so the white-space step can turn them into
  // spaces.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  return c == 0 || c == 0xFFFD || unicode::is_other(c);
}

}  // namespace

std::expected<Bert, std::string> Bert::from_json(const tavo_json::Value& v) {
  Fields f(v, "normalizer `BertNormalizer`");
  Bert b;
  auto clean = f.boolean_or("clean_text", true);
  if (!clean) return std::unexpected(clean.error());
  auto chinese = f.boolean_or("handle_chinese_chars", true);
  if (!chinese) return std::unexpected(chinese.error());
  auto lower = f.boolean_or("lowercase", true);
  if (!lower) return std::unexpected(lower.error());
  // A null or absent strip_accents stays empty, so apply decides it from lowercase.
  if (f.find_non_null("strip_accents") != nullptr) {
    auto strip = f.boolean("strip_accents");
    if (!strip) return std::unexpected(strip.error());
    b.strip_accents = *strip;
  }
  b.clean_text = *clean;
  b.handle_chinese_chars = *chinese;
  b.lowercase = *lower;
  return b;
}

void Bert::apply(NormalizedString& s) const {
  const bool strip = strip_accents.value_or(lowercase);
  // One pass for cleaning and CJK spacing; lower-casing joins it unless accents are stripped
  // first (stripping must see the text before lower-casing).
  const bool lower_now = lowercase && !strip;
  std::string& out = s.scratch;
  out.clear();
  out.reserve(s.text.size() + 8);
  // Stays true only if every byte was ASCII; this lets the later steps skip stripping and
  // lower-case byte by byte.
  bool ascii = true;
  // True until the first input character is handled; dropping that character clears at_origin.
  bool first = true;
  const std::string_view in = s.text;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const auto b = static_cast<unsigned char>(in[pos]);
    if (b < 0x80) {
      ++pos;
      char c = static_cast<char>(b);
      if (clean_text) {
        // Controls go first (vertical tab and form feed among them); only tab, line feed and
        // carriage return stay, as spaces.
        if (b == '\t' || b == '\n' || b == '\r') {
          c = ' ';
        } else if (b < 0x20 || b == 0x7F) {
          if (first) s.at_origin = false;
          first = false;
          continue;
        }
      }
      if (lower_now && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      out.push_back(c);
      first = false;
      continue;
    }
    ascii = false;
    const char32_t c = unicode::next(in, pos);
    if (clean_text) {
      if (is_dropped(c)) {
        if (first) s.at_origin = false;
        first = false;
        continue;
      }
      // Each white-space character becomes one space; runs are not collapsed.
      if (unicode::is_whitespace(c)) {
        out.push_back(' ');
        first = false;
        continue;
      }
    }
    first = false;
    const bool cjk = handle_chinese_chars && is_chinese_char(c);
    // "a中b" becomes "a 中 b".
    if (cjk) out.push_back(' ');
    if (lower_now) {
      unicode::append_lowercase(out, c);
    } else {
      unicode::append(out, c);
    }
    if (cjk) out.push_back(' ');
  }
  s.commit();
  if (!strip) return;
  // Stripping runs only when non-ASCII was seen. Deferred lower-casing follows: a byte loop for
  // ASCII text, lowercase_into otherwise.
  if (!ascii) StripAccents{}.apply(s, /*decompose=*/true);
  if (!lowercase) return;
  if (ascii) {
    for (char& c : s.text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return;
  }
  lowercase_into(s);
}

}  // namespace tokenizers::normalizers
