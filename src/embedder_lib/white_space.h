#pragma once
// Unicode White_Space over UTF-8 text: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
#include <cstddef>
#include <string_view>

namespace tavo_embedder_lib {

// The byte length of the white-space character starting at `offset`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t offset);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// The number of maximal runs of characters that are not white space.
std::size_t count_words(std::string_view text);

}  // namespace tavo_embedder_lib
