#pragma once
// UTF-8 stepping and the character classes the pipeline stages test, with ASCII fast paths.
// Classes follow the reference tokenizer's definitions: White_Space and the general categories
// of Unicode through utf8proc, except the "other", mark and punctuation classes, which follow
// the older Unicode tables the reference library uses (unicode_tables.inc).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tokenizers::unicode {

// Decodes the code point starting at text[pos] and advances pos past it. The text is valid UTF-8
// (every encode checks its text before any stage runs), so nothing here is checked.
inline char32_t next(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  auto cont = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]) & 0x3Fu; };
  char32_t cp;
  if (b0 < 0xE0) {
    cp = (char32_t(b0 & 0x1F) << 6) | cont(1);
    pos += 2;
  } else if (b0 < 0xF0) {
    cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(cont(1)) << 6) | cont(2);
    pos += 3;
  } else {
    cp = (char32_t(b0 & 0x07) << 18) | (char32_t(cont(1)) << 12) | (char32_t(cont(2)) << 6) |
         cont(3);
    pos += 4;
  }
  return cp;
}

// The byte length of the UTF-8 sequence that starts with byte b.
inline std::size_t sequence_length(unsigned char b) {
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// Appends the UTF-8 form of cp.
void append(std::string& out, char32_t cp);

// Counts code points of valid UTF-8.
std::size_t count_chars(std::string_view text);

bool is_ascii(std::string_view text);

// The White_Space property.
bool is_whitespace(char32_t cp);
// General category C except Cn: Cc, Cf, Co, Cs.
bool is_other(char32_t cp);
// General category Mn.
bool is_mark_nonspacing(char32_t cp);
// General category M (Mn Mc Me).
bool is_mark(char32_t cp);
// General category P (Pc Pd Ps Pe Pi Pf Po).
bool is_punctuation(char32_t cp);
// ASCII punctuation or category P: the split class of the BERT-style pre-tokenizer.
bool is_bert_punctuation(char32_t cp);
// General category N (Nd Nl No).
bool is_numeric(char32_t cp);
// The Unicode word class (Alphabetic, marks, decimal digits, connector punctuation, joiners):
// letters, marks, decimal and letter numbers, Pc, U+200C, U+200D and the circled letters.
bool is_word(char32_t cp);

// Appends the full lower-case mapping of cp.
void append_lowercase(std::string& out, char32_t cp);

enum class Form { Nfc, Nfd, Nfkc, Nfkd };
// Replaces text by its normalization form; scratch is reused between calls.
void normalize(std::string& text, Form form, std::string& scratch);

}  // namespace tokenizers::unicode
