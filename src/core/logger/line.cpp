/*
 * Builds one tab-separated log line. write_numeric_columns writes the three numbers,
 * append_text_columns adds the cleaned tags and the escaped message, and append_line and
 * format_line join the two. Tags lose commas and Unicode white space, and the message loses TAB,
 * LF and CR, so neither can split a column or a line. The break search checks 16 bytes at a time
 * with SSE2 where available, then one 8-byte word at a time, then single bytes.
 */
#include "core/logger/line.h"

#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavolib_core::logger {
namespace {

// Length of the White_Space character at the start of `s`, or 0 when there is none.
// White_Space: U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
std::size_t white_space_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The single-byte check comes first, so a one-byte view is never read past its end; each
  // multi-byte check tests the size before it indexes.
  if (b(0) == 0x20 || (b(0) >= 0x09 && b(0) <= 0x0D)) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A ? b(2) >= 0x80 : b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

}  // namespace

void append_tags(std::string& out, std::span<const std::string> tags) {
  if (tags.empty()) {
    out += '-';
    return;
  }
  // Each tag is cleaned on its own and the results are joined with commas, so a tag made only of
  // white space still leaves an empty field: {"a", " ", "b"} gives "a,,b" and {"x y", "p,q"} gives
  // "xy,pq".
  for (std::size_t t = 0; t < tags.size(); ++t) {
    if (t > 0) out += ',';
    std::string_view tag = tags[t];
    while (!tag.empty()) {
      if (tag[0] == ',') {
        tag.remove_prefix(1);
        continue;
      }
      if (const std::size_t ws = white_space_length(tag); ws > 0) {
        tag.remove_prefix(ws);
        continue;
      }
      out += tag[0];
      tag.remove_prefix(1);
    }
  }
}

namespace {

// Whether any of the eight bytes in `x` is below 0x0E (TAB, LF and CR are).
bool has_control_below_cr(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  // Subtracting 0x0E makes a byte below 0x0E borrow into its high bit, and ~x drops bytes whose
  // own high bit was already set; a borrow can also flag a higher byte, and the byte loop below
  // rechecks every byte.
  return ((x - kOnes * 0x0E) & ~x & (kOnes * 0x80)) != 0;
}

bool is_break(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// The first TAB, LF or CR in [p, end), or `end`.
const char* find_break(const char* p, const char* const end) {
#if defined(__SSE2__)
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                                      _mm_cmpeq_epi8(v, cr));
    // The lowest set bit of the mask is the first matching byte of the 16.
    if (const int mask = _mm_movemask_epi8(hits); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  for (;;) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // A flagged word is left to the byte loop, which tells a real break apart from any other
      // control byte.
      if (has_control_below_cr(word)) break;
      p += 8;
    }
    while (p < end && static_cast<unsigned char>(*p) > '\r') ++p;
    if (p == end || is_break(*p)) return p;
    ++p;  // another control byte: it passes unchanged
  }
}

}  // namespace

void append_escaped_message(std::string& out, std::string_view message) {
  const char* p = message.data();
  const char* const end = p + message.size();
  while (p < end) {
    const char* const brk = find_break(p, end);
    out.append(p, brk);
    if (brk == end) return;
    p = brk + 1;
    if (*brk == '\t') {
      out += ' ';
      continue;
    }
    out += "[BR]";
    // A CR directly followed by LF yields a single [BR], so "a\r\nb\tc" becomes "a[BR]b c", while
    // "a\n\rb" becomes "a[BR][BR]b".
    if (*brk == '\r' && p < end && *p == '\n') ++p;
  }
}

std::size_t write_numeric_columns(char* out, std::uint32_t epoch, std::uint32_t aux,
                                  std::uint8_t level) {
  char* p = out;
  for (const std::uint32_t n : {epoch, aux, static_cast<std::uint32_t>(level)}) {
    // Two ten-digit values, three level digits and three tabs make at most 26 bytes, which fits in
    // kNumericColumnsMax; (5, 0, 3) writes "5 TAB 0 TAB 3 TAB" and returns 6.
    p = std::to_chars(p, out + kNumericColumnsMax, n).ptr;
    *p++ = '\t';
  }
  return static_cast<std::size_t>(p - out);
}

void append_text_columns(std::string& out, std::span<const std::string> tags,
                         std::string_view message) {
  append_tags(out, tags);
  out += '\t';
  append_escaped_message(out, message);
  out += '\n';
}

void append_line(std::string& out, std::uint32_t epoch, std::uint32_t aux, std::uint8_t level,
                 std::span<const std::string> tags, std::string_view message) {
  char numbers[kNumericColumnsMax];
  out.append(numbers, write_numeric_columns(numbers, epoch, aux, level));
  append_text_columns(out, tags, message);
}

std::string format_line(std::uint32_t epoch, std::uint32_t aux, std::uint8_t level,
                        std::span<const std::string> tags, std::string_view message) {
  std::string line;
  // Reserves room for the numbers and tags plus an eighth of the message for [BR] growth, e.g. 122
  // bytes for an 80-byte message.
  line.reserve(32 + message.size() + message.size() / 8);
  append_line(line, epoch, aux, level, tags, message);
  return line;
}

}  // namespace tavolib_core::logger
