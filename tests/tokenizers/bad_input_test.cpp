// Every UTF-8 text encodes, whatever it holds, through every definition the tests know; text
// that is not UTF-8 is refused at the byte where it stops being so.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "test_data.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/unicode.h"

namespace {

namespace fs = std::filesystem;

using tokenizers::testing::read_file;

// Takes every file in the project's own definitions directory, whatever its extension, except
// those named trunc-only. It adds the .json files from the shared fixtures only when that
// directory exists. Sorting gives a stable order whatever directory_iterator yields.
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

// Includes NUL and every control byte; push_back keeps the NUL inside the string.
std::string every_ascii() {
  std::string s;
  for (int c = 0; c < 128; ++c) s.push_back(static_cast<char>(c));
  return s;
}

std::string code_points(std::initializer_list<char32_t> cps) {
  std::string s;
  // Each code point is encoded by the tokenizer's own unicode::append, so the texts come out as
  // valid UTF-8 by construction.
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
  // Every definition must load, and each text must encode alone and as a pair with itself. ids,
  // type_ids and attention_mask must have equal lengths.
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

// A definition that fails to load is reported but skipped, so the remaining ones still run.
std::vector<tokenizers::Tokenizer> every_tokenizer() {
  std::vector<tokenizers::Tokenizer> out;
  for (const fs::path& def : definitions()) {
    auto tok = tokenizers::Tokenizer::from_json(nlohmann::json::parse(read_file(def)));
    if (!tok) ADD_FAILURE() << def << ": " << tok.error();
    if (tok) out.push_back(std::move(*tok));
  }
  return out;
}

// The stages read whole sequences once a lead byte is seen, so a text is checked before any
// stage runs. Each text is copied into a buffer of its exact size, where a read past the end
// shows under the address sanitizer.
TEST(BadInput, TextThatIsNotUtf8IsRefusedAtItsFirstBadByte) {
  // offset is the byte index the message must name, which is the lead byte of a cut or bad
  // sequence, not the place where it breaks.
  struct Case {
    const char* name;
    std::string text;
    std::size_t offset;
  };
  const std::string sixteen = "0123456789abcdef";
  // Worked offsets: 5000 'a' and a space fill bytes 0 to 5000, a whole three-byte sequence fills
  // 5001 to 5003, and the cut sequence starts at 5004. Two four-byte characters plus sixteen give
  // 24. In the separately encoded surrogate pair the first half already fails, at 0.
  const Case cases[] = {
      {"0xFF after a query", "short query\xFF", 11},
      {"0xFE alone", "\xFE", 0},
      {"0xFF inside", "ab\xFF" "cd", 2},
      {"2-byte sequence cut at the end", "caf\xC3", 3},
      {"3-byte sequence cut at the end", "euro \xE2\x82", 5},
      {"4-byte sequence cut after 3", "smile \xF0\x9F\x98", 6},
      {"4-byte sequence cut after 1", "smile \xF0", 6},
      {"3-byte sequence cut before ASCII", "\xE2\x82 x", 0},
      {"lone continuation byte", "a\x80" "b", 1},
      {"continuation after a whole character", "\xC3\xA9\xA9", 2},
      {"overlong 2-byte slash", "\xC0\xAF", 0},
      {"overlong 2-byte with C1", "x\xC1\xBF", 1},
      {"overlong 3-byte", "xy\xE0\x80\xAF", 2},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", 0},
      {"surrogate U+D800", "\xC3\xA9\xED\xA0\x80", 2},
      {"surrogate U+DFFF", "\xED\xBF\xBF", 0},
      {"surrogate pair encoded separately", "\xED\xA0\xBD\xED\xB8\x80", 0},
      {"U+110000", "big \xF4\x90\x80\x80", 4},
      {"lead byte 0xF5", "\xF5\x80\x80\x80", 0},
      {"lead byte 0xF8", "\xF8\x88\x80\x80\x80", 0},
      {"bad byte after 16 ASCII", sixteen + "\xFF", 16},
      {"bad byte within the second word", sixteen + "abc\x80", 19},
      {"bad byte after 4-byte characters",
       "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF" + sixteen + "\xC3", 24},
      {"bad byte after a long text", std::string(5000, 'a') + " \xE2\x82\xAC\xE2\x82", 5004},
  };
  // The valid partner ends in a four-byte character, so its multi-byte path runs beside the bad
  // text.
  const std::string good = "a valid text " + code_points({0x1F600});
  for (const tokenizers::Tokenizer& tok : every_tokenizer()) {
    for (const Case& c : cases) {
      const std::string at = "invalid UTF-8 at byte " + std::to_string(c.offset);
      const auto buffer = std::make_unique<char[]>(c.text.size());
      std::copy(c.text.begin(), c.text.end(), buffer.get());
      const std::string_view bad(buffer.get(), c.text.size());

      auto e = tok.encode(bad);
      ASSERT_FALSE(e) << c.name;
      EXPECT_EQ(e.error(), at) << c.name;
      auto first = tok.encode_pair(bad, good);
      ASSERT_FALSE(first) << c.name;
      // A pair error adds which of the two texts was bad to the same offset message.
      EXPECT_EQ(first.error(), at + " of the first text") << c.name;
      auto second = tok.encode_pair(good, bad);
      ASSERT_FALSE(second) << c.name;
      EXPECT_EQ(second.error(), at + " of the second text") << c.name;

      // A batch of 8 with the bad text at index 5 reports the same message as a single encode,
      // with no batch index added.
      std::vector<std::string_view> with_bad(8, good);
      with_bad[5] = bad;
      auto list = tok.encode_batch(with_bad);
      ASSERT_FALSE(list) << c.name;
      EXPECT_EQ(list.error(), at) << c.name;
      std::vector<std::pair<std::string_view, std::string_view>> pairs(8, {good, good});
      // In a pair batch only the second text's suffix is added, again without the pair's index.
      pairs[3] = {good, bad};
      auto pair_list = tok.encode_pair_batch(pairs);
      ASSERT_FALSE(pair_list) << c.name;
      EXPECT_EQ(pair_list.error(), at + " of the second text") << c.name;
    }
  }
}

TEST(BadInput, TextAtTheEdgesOfUtf8Encodes) {
  // The code points on either side of each boundary the check draws, at the very end of an
  // exact-size buffer: each encodes, alone, in a pair and in a batch. (The golden tests show
  // that valid text encodes as the reference library does.)
  const std::string texts[] = {
      code_points({0x7F}),          code_points({'x', 0x80}),     code_points({'x', 0x7FF}),
      code_points({'x', 0x800}),    code_points({'x', 0xD7FF}),   code_points({'x', 0xE000}),
      code_points({'x', 0xFFFF}),   code_points({'x', 0x10000}),  code_points({'x', 0x10FFFF}),
      std::string(17, 'q') + code_points({0x1F600}),
      "short query " + code_points({0x1F44D, 0x1F3FB}),
  };
  for (const tokenizers::Tokenizer& tok : every_tokenizer()) {
    // Each char array lives behind a unique_ptr, so growing the vector moves the pointers but not
    // the arrays, and the views stay valid.
    std::vector<std::unique_ptr<char[]>> buffers;
    std::vector<std::string_view> views;
    for (const std::string& text : texts) {
      buffers.push_back(std::make_unique<char[]>(text.size()));
      std::copy(text.begin(), text.end(), buffers.back().get());
      views.emplace_back(buffers.back().get(), text.size());
    }
    // The whole batch is encoded first, then each text alone and as a pair with itself.
    auto list = tok.encode_batch(views);
    ASSERT_TRUE(list) << list.error();
    for (std::size_t i = 0; i < views.size(); ++i) {
      auto e = tok.encode(views[i]);
      ASSERT_TRUE(e) << ::testing::PrintToString(texts[i]) << ": " << e.error();
      auto p = tok.encode_pair(views[i], views[i]);
      ASSERT_TRUE(p) << ::testing::PrintToString(texts[i]) << ": " << p.error();
    }
  }
}

TEST(BadInput, TenMegabyteText) {
  // A large mixed text: words, punctuation, CJK, marks and controls repeated to 10 MB.
  const std::string unit = "The quick brown fox, " + code_points({0x751F, 0x6D3B, 0x301, 0x0, 0x1F600}) +
                           " jumps\tover\nthe lazy dog!!! 12345 ";
  std::string text;
  // 10 << 20 is 10485760 bytes. The loop stops at the first unit that reaches it, so the text
  // overshoots by less than one unit.
  text.reserve(10 << 20);
  while (text.size() < (10u << 20)) text += unit;
  const fs::path own = fs::path(TAVO_SOURCE_DIR) / "tests/tokenizers/data/definitions";
  // Only these three named definitions run on the large text, each loaded from the project's own
  // directory.
  for (const char* name : {"model-wordpiece-unk", "model-bytelevel", "pre-metaspace-first"}) {
    auto tok = tokenizers::Tokenizer::from_json(nlohmann::json::parse(read_file(own / (std::string(name) + ".json"))));
    ASSERT_TRUE(tok) << tok.error();
    auto e = tok->encode(text);
    ASSERT_TRUE(e) << name << ": " << e.error();
    // At least one id per 20 bytes on average shows the text was tokenized throughout and not cut
    // short.
    EXPECT_GT(e->ids.size(), text.size() / 20) << name;
  }
}

}  // namespace
