#include "embedder_lib/white_space.h"

#include <gtest/gtest.h>

namespace tavo_embedder_lib {
namespace {

struct Case {
  const char* text;
  std::size_t words;
  const char* trimmed;
};

TEST(WhiteSpace, WordsAndTrimming) {
  const Case cases[] = {
      {"", 0, ""},
      {"  a\tb\xe3\x80\x80"
       "c  ",
       3,
       "a\tb\xe3\x80\x80"
       "c"},
      {" \t\n\v\f\r ", 0, ""},
      {"one", 1, "one"},
      {"a\xc2\xa0"
       "b\xc2\x85"
       "c",
       3,
       "a\xc2\xa0"
       "b\xc2\x85"
       "c"},
      {"\xe1\x9a\x80x\xe2\x80\x8ay\xe2\x80\xa8z\xe2\x80\xa9", 3, "x\xe2\x80\x8ay\xe2\x80\xa8z"},
      {"\xe2\x80\xaf"
       "p\xe2\x81\x9fq\xe2\x80\x80",
       2, "p\xe2\x81\x9fq"},
      // Not White_Space: ZERO WIDTH SPACE, MONGOLIAN VOWEL SEPARATOR, U+2060 WORD JOINER.
      {"a\xe2\x80\x8b"
       "b",
       1,
       "a\xe2\x80\x8b"
       "b"},
      {"\xe1\xa0\x8ex\xe2\x81\xa0", 1, "\xe1\xa0\x8ex\xe2\x81\xa0"},
      {"caf\xc3\xa9 \xc3\xbc", 2, "caf\xc3\xa9 \xc3\xbc"},
      // A lone lead byte of a white-space sequence is an ordinary byte.
      {"\xe2\x80 x", 2, "\xe2\x80 x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_words(c.text), c.words) << c.text;
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
  }
}

}  // namespace
}  // namespace tavo_embedder_lib
