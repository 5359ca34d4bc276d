#include "tokenizers/normalizers/precompiled.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../test_data.h"

namespace tokenizers::normalizers {
namespace {

using tokenizers::testing::own_data;
using tokenizers::testing::read_file;
using tokenizers::testing::shared_fixture;

std::string normalized(const Precompiled& p, std::string_view text) {
  std::string out;
  p.normalize(text, out);
  return out;
}

void expect_cases(const Precompiled& p, const nlohmann::json& cases) {
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto text = c["text"].get<std::string>();
    EXPECT_EQ(normalized(p, text), c["normalized"].get<std::string>()) << "text: " << text;
  }
}

// A charsmap built for the tests: whole clusters under six bytes take their shortest prefix's
// replacement, longer ones go character by character, empty replacements delete, a NUL ends the
// lookup, regional indicators pair up.
TEST(Precompiled, OwnCharsmapMatchesReference) {
  const auto data = own_data("precompiled_small.json");
  const auto p = Precompiled::from_base64(data["charsmap"].get<std::string>());
  ASSERT_TRUE(p.has_value()) << p.error();
  expect_cases(*p, data["cases"]);
}

TEST(Precompiled, NormalizeAppends) {
  const auto data = own_data("precompiled_small.json");
  const auto p = Precompiled::from_base64(data["charsmap"].get<std::string>());
  ASSERT_TRUE(p.has_value()) << p.error();
  std::string out = "kept:";
  p->normalize("\xef\xac\x81x", out);  // U+FB01 then x
  EXPECT_EQ(out, "kept:fiX");
}

// The nmt_nfkc table of the shared fixtures, on texts and on runs of consecutive code points.
TEST(Precompiled, NmtNfkcMatchesReference) {
  const auto blob_path = shared_fixture("tokenizers/precompiled-charsmap-nmt-nfkc.bin");
  const auto json_path = shared_fixture("tokenizers/xlmr-style-en1k-precompiled-only.json");
  if (!blob_path || !json_path) GTEST_SKIP() << "../shared/fixtures/tokenizers is absent";
  const auto from_blob = Precompiled::from_blob(read_file(*blob_path));
  ASSERT_TRUE(from_blob.has_value()) << from_blob.error();
  const auto tokenizer = nlohmann::json::parse(read_file(*json_path));
  const auto from_b64 =
      Precompiled::from_base64(tokenizer["normalizer"]["precompiled_charsmap"].get<std::string>());
  ASSERT_TRUE(from_b64.has_value()) << from_b64.error();

  const auto cases = own_data("precompiled_nmt_nfkc.json");
  expect_cases(*from_blob, cases);
  expect_cases(*from_b64, cases);
}

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

std::string blob(const std::vector<std::uint32_t>& units, const std::string& strings) {
  std::string out = le32(static_cast<std::uint32_t>(units.size() * 4));
  for (const auto u : units) out += le32(u);
  return out + strings;
}

TEST(Precompiled, RefusesMalformedTables) {
  using namespace std::string_literals;
  const struct {
    std::string blob;
    const char* error;
  } cases[] = {
      {"", "cannot hold the 4-byte trie size"},
      {"\x04\0\0"s, "cannot hold the 4-byte trie size"},
      {le32(8) + le32(0), "overruns"},
      {le32(0xFFFFFFFF), "overruns"},
      {le32(0) + "abc", "the trie is empty"},
      {blob({0}, "\xff"), "not valid UTF-8"},
      {blob({0}, "\xed\xa0\x80"), "not valid UTF-8"},  // a surrogate
      {blob({0}, "\xc0\xaf"), "not valid UTF-8"},      // an overlong form
  };
  for (const auto& c : cases) {
    const auto p = Precompiled::from_blob(c.blob);
    ASSERT_FALSE(p.has_value()) << c.error;
    EXPECT_NE(p.error().find(c.error), std::string::npos) << p.error();
  }
  const auto bad_b64 = Precompiled::from_base64("AAAA!");
  ASSERT_FALSE(bad_b64.has_value());
  EXPECT_NE(bad_b64.error().find("precompiled_charsmap: invalid base64"), std::string::npos);
}

// A trie size that is not a whole number of units leaves its remainder to the strings, as the
// reference reader does.
TEST(Precompiled, PartialUnitBelongsToTheStrings) {
  const auto p = Precompiled::from_blob(le32(5) + le32(0) + "abc");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(normalized(*p, "abc"), "abc");
}

// Units that point outside the table or its strings end the lookup instead of reading past them.
TEST(Precompiled, DamagedTrieKeepsTheText) {
  // With a root offset of 0, byte c leads to unit c; unit 'a' has a leaf whose value unit sits
  // at 'a' ^ offset.
  const auto table = [](std::uint32_t a_offset, std::uint32_t value, std::size_t size) {
    std::vector<std::uint32_t> units(size, 0);
    units['a'] = 'a' | (1u << 8) | (a_offset << 10);
    if (('a' ^ a_offset) < size) units['a' ^ a_offset] = value | (1u << 31);
    return units;
  };
  const struct {
    const char* what;
    std::vector<std::uint32_t> units;
    std::string strings;
  } cases[] = {
      {"bytes lead past the array", {0}, ""},
      {"the value unit lies past the array", table(1024, 0, 256), "x"},
      {"the value lies past the strings", table(1, 1000, 256), std::string("x\0", 2)},
      {"the value points into a character", table(1, 1, 256), "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const auto p = Precompiled::from_blob(blob(c.units, c.strings));
    ASSERT_TRUE(p.has_value()) << c.what << ": " << p.error();
    EXPECT_EQ(normalized(*p, "ab a"), "ab a") << c.what;
  }
  // The same table with a sound value replaces "a".
  const auto sound = Precompiled::from_blob(blob(table(1, 0, 256), std::string("x\0", 2)));
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_EQ(normalized(*sound, "ab a"), "xb x");
}

}  // namespace
}  // namespace tokenizers::normalizers
