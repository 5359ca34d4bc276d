// The pull steps that typed records are built from: positions of record-level reasons and the
// laxer checks of skipped members.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "json/reader.h"

namespace tavo_json {
namespace {

// A small record {"name": string, "v": any value, others ignored} read the way the daemon's
// records are: duplicates at the second key, missing fields after the closing brace.
std::string read_record(std::string_view text) {
  // Reads in the order a typed record needs: peek to reject a non-object by its type, enter to
  // spend one depth level, then key, colon and value for each member. After that come end_object,
  // the missing-field check, and finish for trailing input.
  Reader r(text);
  auto fail = [](const Error& e) { return e.display(); };
  // A negative peek means the input has ended.
  const int c = r.peek();
  if (c < 0) return fail(r.error("EOF while parsing a value"));
  if (c != '{') return fail(r.invalid_type_here("struct Rec"));
  if (auto e = r.enter(kMaxDepth); !e) return fail(e.error());
  std::optional<std::string> name;
  std::optional<Value> v;
  std::set<std::string> seen;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return fail(key.error());
    if (!*key) break;
    const std::string& k = **key;
    // Only the two known keys are checked for duplicates; other keys may repeat. The peek skips
    // whitespace after the key, so two spaces move the reported column from 18 to 20.
    if ((k == "name" || k == "v") && !seen.insert(k).second) {
      r.peek();
      return fail(r.error_after(duplicate_field(k)));
    }
    if (auto e = r.colon(); !e) return fail(e.error());
    if (k == "name") {
      auto s = r.string_value("a string");
      if (!s) return fail(s.error());
      name = *s;
    } else if (k == "v") {
      // The record has already spent one level, so its value gets kMaxDepth - 1. In the tests, 126
      // nested arrays pass and 127 fail.
      auto val = r.value(kMaxDepth - 1);
      if (!val) return fail(val.error());
      v = *val;
    } else if (auto e = r.skip_value(); !e) {
      return fail(e.error());
    }
  }
  if (auto e = r.end_object(); !e) return fail(e.error());
  // Missing fields are reported after end_object, so the position is just past the closing brace:
  // column 7 for {"v":1}.
  if (!name) return fail(r.error_after(missing_field("name")));
  if (auto e = r.finish(); !e) return fail(e.error());
  return "ok " + *name + " " + (v ? v->dump() : "-");
}

TEST(JsonReaderRecords, MemberByMember) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"name":"a","v":[1,{"b":2}],"x":{"deep":[[[]]]}})", R"(ok a [1,{"b":2}])"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","name"  :"b"})", "duplicate field `name` at line 1 column 20"},
      {R"({"v":1})", "missing field `name` at line 1 column 7"},
      {"{\"v\":1\n}", "missing field `name` at line 2 column 1"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":-2.50})", "invalid type: floating point `-2.5`, expected a string at line 1 column 13"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"name":tx})", "expected ident at line 1 column 10"},
      {R"({"name":)", "EOF while parsing a value at line 1 column 8"},
      {R"("hi")", "invalid type: string \"hi\", expected struct Rec at line 1 column 4"},
      {R"(true)", "invalid type: boolean `true`, expected struct Rec at line 1 column 4"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name":"a" "v":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      // Ignored members are checked for syntax only, without a depth limit, and by the laxer
      // rules of skipping: a trailing comma there is a missing value or key.
      {R"({"name":"a","x":)" + std::string(500, '[') + std::string(500, ']') + "}",
       "ok a -"},
      {R"({"name":"a","x":[1,]})", "expected value at line 1 column 20"},
      {R"({"name":"a","x":{"k":1,}})", "key must be a string at line 1 column 24"},
      {R"({"name":"a","x":"\ud800"})", "ok a -"},
      {R"({"name":"a","x":1e999})", "ok a -"},
      {"{\"name\":\"a\",\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while "
                                           "parsing a string at line 1 column 18"},
      {R"({"name":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 20"},
      {R"({"name":"a","x":01})", "invalid number at line 1 column 18"},
      {R"({"name":"a","x":{"k" 1}})", "expected `:` at line 1 column 22"},
      {R"({"name":"a","x":[)", "EOF while parsing a list at line 1 column 17"},
      // The value member has the budget left under the record.
      {R"({"name":"a","v":)" + std::string(126, '[') + std::string(126, ']') + "}",
       "ok a " + std::string(126, '[') + std::string(126, ']')},
      {R"({"name":"a","v":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 143"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_record(c.input), c.expected) << c.input;
}

// The array form [name, v] with an optional second element.
std::string read_pair(std::string_view text) {
  Reader r(text);
  auto fail = [](const Error& e) { return e.display(); };
  // Any peek other than '[', end of input included, is reported as the wrong type at the position
  // before the value, as the column 0 in the map case shows.
  if (r.peek() != '[') return fail(r.invalid_type_here("struct Pair"));
  if (auto e = r.enter(kMaxDepth); !e) return fail(e.error());
  bool first = true;
  std::size_t count = 0;
  std::string out = "ok";
  // At most two elements are read. A third is left for end_array, which reports it as trailing
  // characters.
  for (; count < 2; ++count) {
    auto more = r.next_element(first);
    if (!more) return fail(more.error());
    if (!*more) break;
    auto v = r.value(kMaxDepth - 1);
    if (!v) return fail(v.error());
    out += " " + v->dump();
  }
  if (auto e = r.end_array(); !e) return fail(e.error());
  // Only an empty array fails here, because the second element is optional.
  if (count < 1) return fail(r.error_after(invalid_length(count, "struct Pair with 2 elements")));
  return out;
}

TEST(JsonReaderRecords, ArrayForm) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {R"(["a", 1])", R"(ok "a" 1)"},
      {R"(["a"])", R"(ok "a")"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {R"(["a",1,2])", "trailing characters at line 1 column 8"},
      {R"(["a",1,])", "trailing comma at line 1 column 8"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"(["a" 1])", "expected `,` or `]` at line 1 column 6"},
      {R"(["a",1)", "EOF while parsing a list at line 1 column 6"},
      {R"({"a":1})", "invalid type: map, expected struct Pair at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_pair(c.input), c.expected) << c.input;
}

// describe names a value the way error messages quote it, and floats always keep a fraction or
// exponent: 2.0, -0.0, 1e300. An Error built with zeros and false displays its message alone.
TEST(JsonReaderRecords, Describe) {
  struct Case {
    Value value;
    std::string expected;
  };
  const Case cases[] = {
      {Value(nullptr), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(5u), "integer `5`"},
      {Value(-5), "integer `-5`"},
      {Value(2.5), "floating point `2.5`"},
      {Value(2.0), "floating point `2.0`"},
      {Value(1e300), "floating point `1e300`"},
      {Value(-0.0), "floating point `-0.0`"},
      {Value("x"), "string \"x\""},
      {Value::array({1}), "sequence"},
      {Value::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.value), c.expected);
  EXPECT_EQ(invalid_type(Value(7u), "a string"), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(invalid_length(2, "struct X with 4 elements"),
            "invalid length 2, expected struct X with 4 elements");
  EXPECT_EQ(missing_field("id"), "missing field `id`");
  EXPECT_EQ(duplicate_field("id"), "duplicate field `id`");
  EXPECT_EQ((Error{"x", 0, 0, false}).display(), "x");
}

}  // namespace
}  // namespace tavo_json
