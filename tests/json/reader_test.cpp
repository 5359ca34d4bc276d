/*
 * Checks the tavo_json parser and Reader against exact texts. Every bad input must fail with a
 * given message and a line and column. Every good input must build a value of the expected kind
 * and dump to the expected text. Most cases go through parse() and the parse_error() helper. The
 * depth and skip tests drive a Reader directly through value(), skip_value() and finish().
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace tavo_json {
namespace {

// Folds both outcomes into one string so a table can compare them. An input that unexpectedly
// parses shows up as "ok: " plus its dump, not as an error text.
std::string parse_error(std::string_view text) {
  auto v = parse(text);
  if (v) return "ok: " + v->dump();
  return v.error().display();
}

struct SyntaxCase {
  std::string input;
  std::string expected;
};

TEST(JsonReader, SyntaxErrorsAndTheirPositions) {
  const std::string ctl = "control character (\\u0000-\\u001F) found while parsing a string";
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1\n", "EOF while parsing a list at line 2 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":\n", "EOF while parsing a value at line 2 column 0"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e400]", "number out of range at line 1 column 9"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xc3\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"a\x01\"", ctl + " at line 1 column 3"},
      {"\"a\nb\"", ctl + " at line 2 column 0"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]\n x", "trailing characters at line 2 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(JsonReader, InvalidUtf8IsFoundAfterTheStringsOtherFaults) {
  // An unterminated string or a bad escape is named before the stray byte.
  EXPECT_EQ(parse_error("\"\xff"), "EOF while parsing a string at line 1 column 2");
  // Column 4 is the q after the backslash. The 0xFF byte at column 2 is passed over without being
  // reported.
  EXPECT_EQ(parse_error("\"\xff\\q\""), "invalid escape at line 1 column 4");
  EXPECT_EQ(parse_error("\"ok \xe2\x82\xac \\u00e9 \xf0\x9f\x98\x80\""),
            "ok: \"ok \xe2\x82\xac \xc3\xa9 \xf0\x9f\x98\x80\"");
}

TEST(JsonReader, StringEscapes) {
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u20ac", "\ud83d\ude00"])");
  ASSERT_TRUE(v) << v.error().display();
  // The raw string holds JSON escapes. After parsing, \/ is a plain slash and each short escape is
  // its control byte, so the C++ literal spells them with C escapes.
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "A\xc3\xa9\xe2\x82\xac");
  // A surrogate-pair escape is combined into one four-byte UTF-8 sequence.
  EXPECT_EQ((*v)[2], "\xf0\x9f\x98\x80");
}

TEST(JsonReader, NumberKinds) {
  struct Case {
    const char* text;
    Value::value_t kind;
    const char* dumped;
  };
  using K = Value::value_t;
  // Numbers with no fraction or exponent stay integral. Non-negative ones up to the uint64 maximum
  // are number_unsigned, and negative ones down to the int64 minimum are number_integer. One step
  // past either limit falls back to number_float. "-0" is a float, so its sign survives. An
  // exponent too small to represent gives 0.0 or -0.0 rather than the range error that 1e400
  // raises.
  const Case cases[] = {
      {"0", K::number_unsigned, "0"},
      {"18446744073709551615", K::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", K::number_float, "1.8446744073709552e+19"},
      {"-1", K::number_integer, "-1"},
      {"-9223372036854775808", K::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", K::number_float, "-9.223372036854776e+18"},
      {"-0", K::number_float, "-0.0"},
      {"1.0", K::number_float, "1.0"},
      {"1e2", K::number_float, "100.0"},
      {"1E-2", K::number_float, "0.01"},
      {"-2.5e+3", K::number_float, "-2500.0"},
      {"1e-400", K::number_float, "0.0"},
      {"-1e-400", K::number_float, "-0.0"},
      {"0e99999999999", K::number_float, "0.0"},
      {"1e-99999999999", K::number_float, "0.0"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().display();
    EXPECT_EQ(v->type(), c.kind) << c.text;
    EXPECT_EQ(v->dump(), c.dumped) << c.text;
  }
}

TEST(JsonReader, FloatsAreCorrectlyRounded) {
  struct Case {
    const char* text;
    double expected;
  };
  // 9007199254740993 is 2^53+1, exactly halfway between 2^53 and 2^53+2, so it ties to the even
  // 2^53. The two long 1.000… texts sit on and just past the halfway point above 1.0, so their
  // last digit flips the result.
  const Case cases[] = {
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      // Exactly half way between 1 and the next double: ties to even.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"9007199254740993.0", 9007199254740992.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    ASSERT_TRUE(v->is_number_float()) << c.text;
    EXPECT_EQ(v->get<double>(), c.expected) << c.text;
  }
}

TEST(JsonReader, DuplicateKeysLastWins) {
  auto v = parse(R"({"a":1,"b":[1],"a":{"x":true}})");
  ASSERT_TRUE(v);
  // The dump puts "a" before "b", even though the surviving value of "a" was read last.
  EXPECT_EQ(v->dump(), R"({"a":{"x":true},"b":[1]})");
}

// Opens depth levels that alternate between a list (even i) and a one-key object (odd i), then
// closes them in reverse. For example, nested(3) is [{"k":[0]}].
std::string nested(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += (i % 2 == 0) ? "[" : "{\"k\":";
  s += "0";
  for (std::size_t i = depth; i-- > 0;) s += (i % 2 == 0) ? "]" : "}";
  return s;
}

TEST(JsonReader, DepthLimit) {
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  // 127 bare lists parse, but 128 fail at column 128, the byte of the 128th opener. So the limit
  // is checked as each level opens.
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
  // The bracket that opens the 128th level is the fault.
  EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  const std::string deep = nested(kMaxDepth + 1);
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
  // The 128th opener sits at index 127, which is odd, so it is "{". The column is 1-based, hence
  // the - 1.
  EXPECT_EQ(deep[v.error().column - 1], '{');  // the 128th opener of nested()
}

TEST(JsonReader, MillionDeepInputFailsCleanly) {
  const std::string open(1'000'000, '[');
  EXPECT_EQ(parse_error(open + std::string(1'000'000, ']')),
            "recursion limit exceeded at line 1 column 128");
  // Skipping has no depth limit and does not recurse.
  const std::string balanced = open + std::string(1'000'000, ']');
  Reader whole(balanced);
  auto skipped = whole.skip_value();
  EXPECT_TRUE(skipped) << skipped.error().display();
  EXPECT_TRUE(whole.finish());
  // With no closers, skip_value() reads to the end and reports EOF at the last byte, column
  // 1000000.
  Reader cut(open);
  auto e = cut.skip_value();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "EOF while parsing a list at line 1 column 1000000");
}

TEST(JsonReader, ValueDepthBudgetCountsTheValueItself) {
  Reader ok("[[1]]");
  EXPECT_TRUE(ok.value(2));
  Reader over("[[1]]");
  // The budget counts container levels, including the value itself. "[[1]]" needs 2, so a budget
  // of 1 fails at the inner "[" in column 2. A scalar needs no budget.
  auto v = over.value(1);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "recursion limit exceeded at line 1 column 2");
  Reader scalar("7");
  EXPECT_TRUE(scalar.value(0));
}

}  // namespace
}  // namespace tavo_json
