#include "tokenizers/base64.h"

#include <gtest/gtest.h>

namespace tokenizers {
namespace {

struct Base64Case {
  const char* text;
  std::optional<std::string> bytes;  // nothing: the text is refused
};

// Acceptance follows the reference reader: padding optional, only at the end of the last quad.
TEST(Base64, DecodesWhatTheReferenceReaderAccepts) {
  using namespace std::string_literals;
  const Base64Case cases[] = {
      {"", ""s},
      {"TWFu", "Man"s},
      {"TWE=", "Ma"s},
      {"TWE", "Ma"s},
      {"TQ==", "M"s},
      {"TQ", "M"s},
      {"TQ=", "M"s},
      {"AAAAAA=", "\0\0\0\0"s},
      {"+/+/", "\xfb\xff\xbf"s},
      {"T", std::nullopt},  // a lone 6-bit symbol
      {"TWFuT", std::nullopt},
      {"TWE==", std::nullopt},  // one padding symbol too many
      {"TQ===", std::nullopt},
      {"TWFu====", std::nullopt},
      {"TW=u", std::nullopt},  // padding before data
      {"TQ==TWFu", std::nullopt},
      {"TWF-", std::nullopt},    // URL-safe alphabet
      {"TWFu\n", std::nullopt},  // white space
      {"TW u", std::nullopt},
      {"TR==", std::nullopt},  // bits set past the last byte
      {"TWF=", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_base64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.text;
      EXPECT_NE(decoded.error().find("invalid base64"), std::string::npos) << decoded.error();
    }
  }
}

TEST(Base64, ErrorNamesTheOffendingByte) {
  EXPECT_EQ(decode_base64("TWFu!WFu").error(), "invalid base64: byte 0x21 at offset 4");
}

}  // namespace
}  // namespace tokenizers
