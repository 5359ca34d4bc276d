/*
 * Checks the two UTF-8 entry points. validate returns an expected whose error display names where
 * the first bad sequence starts and, when it is cut short by another byte, how many bytes it
 * spans. decode_lossy returns the text with each maximal bad part replaced by one fixed sequence.
 */
#include "openrpc/utf8.h"

#include <gtest/gtest.h>

namespace {

namespace utf8 = tavo_rpc_openrpc::utf8;

TEST(Utf8Test, StrictDecodingNamesTheBadSequence) {
  const struct {
    std::string bytes;
    std::string error;  // empty: valid
  } cases[] = {
      {"", ""},
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong
      {"a\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},  // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"x\xE2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"x\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    auto got = utf8::validate(c.bytes);
    // An empty expected error marks a case that must validate. Any other case must fail with
    // exactly that display string.
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.bytes;
    } else {
      // ASSERT rather than EXPECT, because calling error() on an expected that holds a value is
      // undefined.
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

TEST(Utf8Test, LossyDecodingReplacesEachMaximalBadPart) {
  // r is what one bad part becomes. The two separate bad bytes in the second case give two r,
  // while the cut sequence in the third case gives a single r. The literal "\xFE" "b" is split
  // because a hex escape would otherwise swallow the b.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"nope", "nope"},
      {"a\xFF\xFE" "b", "a" + r + r + "b"},
      {"x\xE2\x82y", "x" + r + "y"},
      {"x\xE2\x82", "x" + r},
      {"\xF0\x9F\x98\x80\xC0", "\xF0\x9F\x98\x80" + r},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::decode_lossy(c.bytes), c.text);
}

}  // namespace
