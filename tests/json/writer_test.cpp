/*
 * Pins the writer's exact output: float formatting through write_float(), whole values through
 * write(), and appending through write_to() and write_string(). The round-trip tests also check
 * that written text parses back to an equal value or to bit-identical doubles.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/reader.h"

namespace tavo_json {
namespace {

TEST(JsonWriter, Floats) {
  struct Case {
    double value;
    const char* expected;
  };
  // Floats use the shortest digits that read back exactly, which is why casts from float show long
  // expansions. Fixed notation keeps ".0" on whole numbers and covers 1e15 down to 0.00001. 1e16
  // and 1e-6 switch to exponent form, which has no "+" and no ".0". NaN and both infinities write
  // null.
  const Case cases[] = {
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {static_cast<double>(3.0f), "3.0"},
      {static_cast<double>(1e-10f), "1.000000013351432e-10"},
      {1e20, "1e20"},
      {1.5e-7, "1.5e-7"},
      {0.001234, "0.001234"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {12.34, "12.34"},
      {1000000000000000.0, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234567e16, "1.2345678901234568e16"},
      {123456.0, "123456.0"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_float(out, c.value);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonWriter, Values) {
  struct Case {
    Value value;
    std::string expected;
  };
  const Case cases[] = {
      {Value(nullptr), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(3.0), "3.0"},
      {Value::array(), "[]"},
      {Value::object(), "{}"},
      {Value::array({1, "a", nullptr, Value::array({2.5})}), R"([1,"a",null,[2.5]])"},
      // Keys in the map's byte order.
      {Value::object({{"b", 1}, {"a", Value::object({{"z", 1}, {"B", 2}})}, {"\xc3\xa9", 0}}),
       "{\"a\":{\"B\":2,\"z\":1},\"b\":1,\"\xc3\xa9\":0}"},
      {Value(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\0end", 20)),
       "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\\u0000end\""},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.value), c.expected);
}

TEST(JsonWriter, WriteToAppends) {
  std::string out = "x=";
  write_to(out, Value::array({1, 2}));
  write_string(out, "y");
  EXPECT_EQ(out, "x=[1,2]\"y\"");
}

TEST(JsonWriter, RoundTrips) {
  const char* texts[] = {
      R"({"a":null,"b":[1,-2,2.5,"x\u0001\"\\"],"c":{"d":[[],{}]},"e":18446744073709551615})",
      R"([0.1,1e-7,1.5e300,-0.0,123456789.125,9007199254740993,-9223372036854775808])",
      "[\"\xf0\x9f\x98\x80 \xe2\x82\xac\",\"\x7f\"]",
  };
  for (const char* t : texts) {
    auto v = parse(t);
    ASSERT_TRUE(v) << t;
    const std::string once = write(*v);
    auto again = parse(once);
    ASSERT_TRUE(again) << once;
    EXPECT_EQ(*again, *v) << once;
    EXPECT_EQ(write(*again), once);
  }
  // texts[0] is already compact with sorted keys, so it writes back byte for byte.
  EXPECT_EQ(write(*parse(texts[0])), texts[0]);
}

TEST(JsonWriter, FloatsReadBackToTheSameBits) {
  // A spread over the whole range: the written text must parse back to the identical double.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double d;
    std::memcpy(&d, &state, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string out;
    write_float(out, d);
    auto back = parse(out);
    ASSERT_TRUE(back) << out;
    ASSERT_TRUE(back->is_number_float()) << out;
    const double r = back->get<double>();
    ASSERT_EQ(std::memcmp(&r, &d, sizeof d), 0) << out;
  }
}

}  // namespace
}  // namespace tavo_json
