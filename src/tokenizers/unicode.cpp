/*
 * Implements the character-class tests and text transforms used by the pipeline stages. Each test
 * answers ASCII code points by direct comparison; above that, it either binary-searches a range
 * table from unicode_tables.inc or asks utf8proc for the general category. Lowercasing and
 * normalization call utf8proc, and normalization reuses a caller-supplied scratch string.
 */
#include "tokenizers/unicode.h"

#include <utf8proc.h>

#include "json/utf8.h"

#include <algorithm>
#include <cstdlib>

namespace tokenizers::unicode {

void append(std::string& out, char32_t cp) { tavo_json::detail::append_utf8(out, cp); }

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // Only continuation bytes (10xxxxxx) are skipped, so each code point counts once: "é", bytes C3
  // A9, counts 1.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_whitespace(char32_t cp) {
  // In ASCII the whitespace is space plus 0x09 to 0x0D: tab, line feed, vertical tab, form feed,
  // carriage return.
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

utf8proc_category_t category(char32_t cp) {
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(cp)));
}

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "tokenizers/unicode_tables.inc"

template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t cp) {
  // The tables are searched as sorted, non-overlapping ranges: upper_bound finds the first range
  // starting above cp, so only the range before it can contain cp. With ranges [10,20] and
  // [30,40], cp 35 hits [30,40], cp 25 fails against [10,20], and cp 5 finds no earlier range.
  const CodeRange* it = std::upper_bound(
      table, table + N, cp, [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != table && cp <= (it - 1)->last;
}

}  // namespace

// These classes follow the reference library's older Unicode tables, not utf8proc's.
bool is_other(char32_t cp) {
  // In ASCII, "other" is the C0 controls and DEL.
  if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
  return in_table(kOther, cp);
}

// Code points below U+0300 are answered false without a search; is_mark below does the same.
bool is_mark_nonspacing(char32_t cp) { return cp >= 0x300 && in_table(kMarkNonspacing, cp); }

bool is_mark(char32_t cp) { return cp >= 0x300 && in_table(kMark, cp); }

bool is_punctuation(char32_t cp) {
  if (cp < 0x80) {
    // ASCII punctuation minus the symbols ($+<=>^`|~), which are category S.
    switch (cp) {
      case '!': case '"': case '#': case '%': case '&': case '\'': case '(': case ')':
      case '*': case ',': case '-': case '.': case '/': case ':': case ';': case '?':
      case '@': case '[': case '\\': case ']': case '_': case '{': case '}':
        return true;
      default:
        return false;
    }
  }
  return in_table(kPunctuation, cp);
}

bool is_bert_punctuation(char32_t cp) {
  if (cp < 0x80) {
    // These four ranges are all ASCII punctuation and symbols, including $+<=>^`|~, which
    // is_punctuation leaves out.
    return (cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
           (cp >= 123 && cp <= 126);
  }
  return is_punctuation(cp);
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  const auto c = category(cp);
  // Unassigned code points in utf8proc's tables count as numeric only if kNumericExtra lists them.
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO ||
         (c == UTF8PROC_CATEGORY_CN && in_table(kNumericExtra, cp));
}

bool is_word(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
           cp == '_';
  }
  // The joiners, and the circled and squared letters (Alphabetic though their category is So).
  if (cp == 0x200C || cp == 0x200D || (cp >= 0x24B6 && cp <= 0x24E9) ||
      (cp >= 0x1F130 && cp <= 0x1F149) || (cp >= 0x1F150 && cp <= 0x1F169) ||
      (cp >= 0x1F170 && cp <= 0x1F189)) {
    return true;
  }
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_PC:
      return true;
    case UTF8PROC_CATEGORY_CN:  // assigned after utf8proc's Unicode version
      return in_table(kWordExtra, cp);
    default:
      return false;
  }
}

void append_lowercase(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    // Adding 32 maps 'A'..'Z' to 'a'..'z'; every other ASCII byte is kept.
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    return;
  }
  if (cp == 0x130) {  // the one unconditional multi-character lower-case mapping
    out += "i\xCC\x87";
    return;
  }
  // utf8proc_tolower gives one code point, the simple mapping.
  append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
}

void normalize(std::string& text, Form form, std::string& scratch) {
  if (is_ascii(text)) return;  // every normalization form leaves ASCII as it is
  // UTF8PROC_STABLE is set for every form; the switch adds compose or decompose and, for the K
  // forms, compatibility mapping.
  int options = UTF8PROC_STABLE;
  switch (form) {
    case Form::Nfc: options |= UTF8PROC_COMPOSE; break;
    case Form::Nfd: options |= UTF8PROC_DECOMPOSE; break;
    case Form::Nfkc: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case Form::Nfkd: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  utf8proc_uint8_t* mapped = nullptr;
  // utf8proc_map allocates the result with malloc and returns its length, or a negative error
  // code.
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                              static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                              static_cast<utf8proc_option_t>(options));
  if (n < 0) return;  // only on invalid input, which the pipeline never passes
  // Copying into scratch and swapping hands text's old buffer to scratch, so both capacities are
  // reused by the next call.
  scratch.assign(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  std::free(mapped);
  text.swap(scratch);
}

}  // namespace tokenizers::unicode
