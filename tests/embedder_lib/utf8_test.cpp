/*
 * Checks is_valid_utf8 and utf8_lossy against one table of byte strings. Valid ASCII and
 * multi-byte text must pass through lossy conversion unchanged, and each bad input must be
 * reported invalid and come back with the expected run of replacement sequences.
 */
#include "embedder_lib/utf8.h"

#include <gtest/gtest.h>

namespace tavo_embedder_lib {
namespace {

TEST(Utf8, ValidityAndLossyReplacement) {
  struct Case {
    std::string_view text;
    bool valid;
    // The table expects one replacement per byte for the overlong and surrogate inputs, but a
    // single replacement for a truncated sequence, whether it ends the text or is followed by
    // another character.
    std::string_view lossy;
  } cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xE2\x82", false, "x\xEF\xBF\xBD"},  // truncated sequence is one replacement
      {"\xE2\x82" "a", false, "\xEF\xBF\xBD" "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(utf8_lossy(c.text), c.lossy) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace tavo_embedder_lib
