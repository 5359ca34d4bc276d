// Damaged requests: every truncation and many byte changes of valid ones must give a result or
// a positioned error, never a crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace tavo_json {
namespace {

// Five valid requests covering escapes, surrogate pairs, the array form, nulls, empty containers
// and raw multi-byte text. The static list is built once and shared by both tests.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> requests = {
      R"({"jsonrpc":"2.0","id":1,"method":"health"})",
      R"({"jsonrpc": "2.0", "id": "a-\u00e9\ud83d\ude00", "method": "embed",
          "params": {"texts": ["hello world", "caf\u00e9 \"q\"\n"], "model": "small"}})",
      R"(["2.0", 5, "rerank", {"query": "q", "docs": [{"id": "1", "text": "t"}, ["2", "u"]]}])",
      R"({"jsonrpc":"2.0","id":null,"method":"info","params":[1,-2,3.5e-3,true,false,null,[],{}]})",
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"embed\",\"params\":{\"texts\":[\"\xe2\x82\xac\"]}}",
  };
  return requests;
}

// A valid error position has a line from 1 up to the count of '\n' plus one, and a column of at
// most the text size. Column 0 is allowed for EOF at the start of a line.
void check_error_position(const std::string& text, const Error& e) {
  ASSERT_TRUE(e.has_position) << text;
  ASSERT_GE(e.line, 1u) << text;
  ASSERT_FALSE(e.message.empty()) << text;
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  ASSERT_LE(e.line, lines) << text;
  ASSERT_LE(e.column, text.size()) << text;
}

// Runs the text through both readers. Anything parse() accepts must write back to text that parses
// equal, and must also be accepted by skip_value() plus finish(). The reverse is not asserted.
void exercise(const std::string& text) {
  auto v = parse(text);
  if (v) {
    // Whatever reads must write back to text that reads as the same value.
    const std::string out = write(*v);
    auto again = parse(out);
    ASSERT_TRUE(again) << out;
    ASSERT_EQ(*again, *v) << out;
  } else {
    check_error_position(text, v.error());
  }
  Reader skip(text);
  auto s = skip.skip_value();
  if (s) {
    // finish() catches bytes left after the skipped value, as in "[1] x".
    s = skip.finish();
  }
  if (!s) {
    check_error_position(text, s.error());
  }
  // What builds must also skip.
  if (v) {
    ASSERT_TRUE(s) << text;
  }
}

TEST(JsonRobustness, EveryTruncationFails) {
  for (const std::string& request : corpus()) {
    ASSERT_TRUE(parse(request)) << request;
    // Each request is one container whose closer is its last byte, so every proper prefix, from
    // empty to one byte short, must fail.
    for (std::size_t n = 0; n < request.size(); ++n) {
      const std::string cut = request.substr(0, n);
      auto v = parse(cut);
      ASSERT_FALSE(v) << cut;
      exercise(cut);
    }
  }
}

TEST(JsonRobustness, ByteChangesNeverCrash) {
  const unsigned char replacements[] = {0x00, 0x01, '"', '\\', '[', ']', '{', '}', ',', ':',
                                        '0',  '-',  'e', 'u',  ' ', '\n', 0x80, 0xC3, 0xED, 0xFF};
  for (const std::string& request : corpus()) {
    for (std::size_t i = 0; i < request.size(); ++i) {
      for (unsigned char r : replacements) {
        std::string changed = request;
        changed[i] = static_cast<char>(r);
        exercise(changed);
      }
      std::string flipped = request;
      // XOR with 0x20 flips the case of ASCII letters, and also changes other bytes. For example,
      // '{' 0x7B becomes '[' 0x5B, and '"' 0x22 becomes control byte 0x02.
      flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
      exercise(flipped);
    }
  }
}

}  // namespace
}  // namespace tavo_json
