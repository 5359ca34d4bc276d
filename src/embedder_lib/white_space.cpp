/*
 * Recognises Unicode white space in UTF-8 text by matching the exact byte sequences of each
 * white-space code point. white_space_at gives the byte length of the character at an offset, and
 * trimming and word counting only step through the text with it, so both treat ill-formed or
 * truncated sequences as ordinary content.
 */
#include "embedder_lib/white_space.h"

namespace tavo_embedder_lib {

std::size_t white_space_at(std::string_view text, std::size_t offset) {
  // Past the end it yields -1, which matches no case, so a sequence cut off by the end of the text
  // is not white space: "\xE2\x80" at the end gives b2 = -1 and 0.
  const auto byte = [&](std::size_t k) -> int {
    return offset + k < text.size() ? static_cast<unsigned char>(text[offset + k]) : -1;
  };
  const int c = byte(0);
  // Tab, line feed, vertical tab, form feed, carriage return and space are one byte each.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  switch (c) {
    case 0xC2:  // U+0085, U+00A0
      return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680
      return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;
    case 0xE2: {
      const int b1 = byte(1);
      const int b2 = byte(2);
      if (b1 == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
      }
      return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
    }
    case 0xE3:  // U+3000
      return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = 0;
    // Tries the characters ending at `end` that are 1, 2 or 3 bytes long and takes the first whose
    // match has exactly that length; k never exceeds end - begin, so a step back never crosses the
    // trimmed start.
    for (std::size_t k = 1; k <= 3 && k <= end - begin; ++k) {
      if (white_space_at(text, end - k) == k) {
        n = k;
        break;
      }
    }
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = white_space_at(text, i);
    if (n > 0) {
      in_word = false;
      i += n;
    } else {
      if (!in_word) ++words;
      in_word = true;
      ++i;
    }
  }
  return words;
}

}  // namespace tavo_embedder_lib
