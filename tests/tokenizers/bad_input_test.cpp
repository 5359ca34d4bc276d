// Every UTF-8 text encodes, whatever it holds, through every definition the tests know.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/value.h"
#include "test_data.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/unicode.h"

namespace {

namespace fs = std::filesystem;

using tokenizers::testing::read_file;

std::vector<fs::path> definitions() {
  std::vector<fs::path> out;
  const fs::path own = fs::path(TAVO_SOURCE_DIR) / "tests/tokenizers/data/definitions";
  for (const auto& e : fs::directory_iterator(own)) {
    // Definitions whose truncation cannot cut every input fail on purpose.
    if (e.path().stem().string().starts_with("trunc-only")) continue;
    out.push_back(e.path());
  }
  const fs::path shared = fs::path(TAVO_SHARED_DIR) / "fixtures/tokenizers";
  if (fs::exists(shared)) {
    for (const auto& e : fs::directory_iterator(shared)) {
      if (e.path().extension() == ".json") out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string every_ascii() {
  std::string s;
  for (int c = 0; c < 128; ++c) s.push_back(static_cast<char>(c));
  return s;
}

std::string code_points(std::initializer_list<char32_t> cps) {
  std::string s;
  for (char32_t c : cps) tokenizers::unicode::append(s, c);
  return s;
}

TEST(BadInput, EveryTextEncodes) {
  const std::string texts[] = {
      "",
      every_ascii(),
      code_points({0x301}),                                   // a lone combining mark
      code_points({0x301, 0x302, 0x303, 0x20DD, 0x301, 'a'}),  // marks before any base
      code_points({0x378, 0xE000, 0xFFFF, 0x10FFFF, 0xE0001, 0x3FFFD}),  // unassigned, private
      code_points({0xFEFF, 0x200B, 0x200D, 0x2028, 0x2029, 0x85, 0xA0, 0x3000}),
      code_points({0xFDFA, 0x1F468, 0x200D, 0x1F469, 0x200D, 0x1F467, 0x1F3FB}),
      std::string(5000, ' '),
      std::string(3000, 'a') + " " + std::string(3000, '!'),
      code_points({0x130, 0x3A3, 0xDF, 0xFB01, 0x2160}) + "[CLS][SEP]<s></s><mask>",
      "<s><s><s></s>[MASK][MASK] [UNK]",
  };
  for (const fs::path& def : definitions()) {
    auto tok = tokenizers::Tokenizer::from_json(nlohmann::json::parse(read_file(def)));
    ASSERT_TRUE(tok) << def << ": " << tok.error();
    for (const std::string& text : texts) {
      auto e = tok->encode(text);
      ASSERT_TRUE(e) << def << " on " << ::testing::PrintToString(text) << ": " << e.error();
      EXPECT_EQ(e->ids.size(), e->type_ids.size());
      EXPECT_EQ(e->ids.size(), e->attention_mask.size());
      auto p = tok->encode_pair(text, text);
      ASSERT_TRUE(p) << def << " on the pair " << ::testing::PrintToString(text) << ": " << p.error();
    }
  }
}

TEST(BadInput, TenMegabyteText) {
  // A large mixed text: words, punctuation, CJK, marks and controls repeated to 10 MB.
  const std::string unit = "The quick brown fox, " + code_points({0x751F, 0x6D3B, 0x301, 0x0, 0x1F600}) +
                           " jumps\tover\nthe lazy dog!!! 12345 ";
  std::string text;
  text.reserve(10 << 20);
  while (text.size() < (10u << 20)) text += unit;
  const fs::path own = fs::path(TAVO_SOURCE_DIR) / "tests/tokenizers/data/definitions";
  for (const char* name : {"model-wordpiece-unk", "model-bytelevel", "pre-metaspace-first"}) {
    auto tok = tokenizers::Tokenizer::from_json(nlohmann::json::parse(read_file(own / (std::string(name) + ".json"))));
    ASSERT_TRUE(tok) << tok.error();
    auto e = tok->encode(text);
    ASSERT_TRUE(e) << name << ": " << e.error();
    EXPECT_GT(e->ids.size(), text.size() / 20) << name;
  }
}

}  // namespace
