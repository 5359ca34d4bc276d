/*
 * Tests how transport::read_response() turns reply text into a response with result, error and id.
 * It must accept the object form and the four-element array form, and refuse malformed replies
 * with positioned messages. transport::write() must lay out a request in field order.
 * OpenRpcTransport::parse_rpc_response() must pick the error, then the result, then neither, and
 * wrap each failure in an OpenRpcError.
 */
#include "openrpc/envelope.h"

#include <gtest/gtest.h>

#include "openrpc/transport.h"

namespace {

using tavo_json::Value;
using tavo_rpc_openrpc::OpenRpcError;
using tavo_rpc_openrpc::OpenRpcTransport;
namespace transport = tavo_rpc_openrpc::transport;

TEST(JsonRpcResponseTest, ReadsBothFormsWithNullAsAbsent) {
  // Object fields may come in any order, and unknown fields are ignored. Any jsonrpc string is
  // accepted, including "" and "1.0". Whitespace may surround the reply. A null result or error
  // reads as absent, and a present error does not hide a present result. The array form is
  // [jsonrpc, result, error, id].
  const struct {
    std::string text;
    std::optional<Value> result;
    bool has_error;
    std::uint64_t id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","result":{"logid":1},"id":3})", Value::parse(R"({"logid":1})"), false, 3},
      {R"({"id":0,"result":[1],"jsonrpc":"1.0"})", Value::parse("[1]"), false, 0},
      {R"({"jsonrpc":"2.0","result":null,"error":null,"id":1})", std::nullopt, false, 1},
      {R"({"jsonrpc":"2.0","extra":{"deep":[[{"x":1}]]},"result":false,"id":18446744073709551615})",
       Value(false), false, 18446744073709551615ull},
      {" \t\r\n{\"jsonrpc\":\"\",\"result\":0,\"id\":2}\n ", Value(0), false, 2},
      {R"({"jsonrpc":"2.0","result":1,"error":{"code":1,"message":"m"},"id":2})", Value(1), true, 2},
      {R"(["2.0",{"logid":5},null,9])", Value::parse(R"({"logid":5})"), false, 9},
      {R"(["2.0",null,[-1,"m"],9])", std::nullopt, true, 9},
  };
  for (const auto& c : cases) {
    auto got = transport::read_response(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().display();
    EXPECT_EQ(got->result, c.result) << c.text;
    EXPECT_EQ(got->error.has_value(), c.has_error) << c.text;
    EXPECT_EQ(got->id, c.id) << c.text;
  }
}

TEST(JsonRpcResponseTest, ReadsTheErrorObject) {
  const struct {
    std::string error;
    std::int64_t code;
    std::string message;
    std::optional<Value> data;
  } cases[] = {
      {R"({"code":-32601,"message":"Method not found"})", -32601, "Method not found", std::nullopt},
      {R"({"message":"m","data":{"a":1},"code":-9223372036854775808})", INT64_MIN, "m",
       Value::parse(R"({"a":1})")},
      {R"({"code":1,"message":"m","data":null})", 1, "m", std::nullopt},
      {R"([9223372036854775807,"m"])", INT64_MAX, "m", std::nullopt},
      {R"([2,"m","d"])", 2, "m", Value("d")},
      {R"([2,"m",null])", 2, "m", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"jsonrpc":"2.0","error":)" + c.error + R"(,"id":1})";
    auto got = transport::read_response(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().display();
    ASSERT_TRUE(got->error.has_value());
    EXPECT_EQ(got->error->code, c.code);
    EXPECT_EQ(got->error->message, c.message);
    EXPECT_EQ(got->error->data, c.data);
  }
}

TEST(JsonRpcResponseTest, RefusesMalformedReplies) {
  // Only the start of each display is compared, because the position follows it. The id must be an
  // unsigned 64-bit integer, so null, strings, negatives, floats and maps are refused by type or
  // value. A repeated field is refused outright, unlike the last-wins rule of plain parse().
  const struct {
    std::string text;
    std::string message;  // the error's display starts with it
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"42", "invalid type: integer `42`, expected struct JsonRpcResponse"},
      {R"("ok")", "invalid type: string \"ok\", expected struct JsonRpcResponse"},
      {R"({"result":1})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","result":1})", "missing field `id`"},
      {R"({"result":1,"id":1})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","result":1,"id":null})", "invalid type: null, expected u64"},
      {R"({"jsonrpc":"2.0","result":1,"id":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"jsonrpc":"2.0","result":1,"id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"jsonrpc":"2.0","result":1,"id":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"jsonrpc":"2.0","result":1,"id":{}})", "invalid type: map, expected u64"},
      {R"({"jsonrpc":2,"result":1,"id":1})", "invalid type: integer `2`, expected a string"},
      {R"({"jsonrpc":"2.0","id":1,"id":2})", "duplicate field `id`"},
      {R"({"jsonrpc":"2.0","result":1,"id":1} x)", "trailing characters"},
      {R"({"jsonrpc":"2.0","result":1,"id":1}{})", "trailing characters"},
      {R"({"jsonrpc":"2.0","result":1,"id":1)", "EOF while parsing an object"},
      {R"({"jsonrpc":"2.0","result":tru,"id":1})", "expected ident"},
      {R"(["2.0",1,null])", "invalid length 3, expected struct JsonRpcResponse with 4 elements"},
      {R"([])", "invalid length 0, expected struct JsonRpcResponse with 4 elements"},
      {R"(["2.0",1,null,1,5])", "trailing characters"},
      {R"({"jsonrpc":"2.0","error":5,"id":1})", "invalid type: integer `5`, expected struct JsonRpcError"},
      {R"({"jsonrpc":"2.0","error":{"message":"m"},"id":1})", "missing field `code`"},
      {R"({"jsonrpc":"2.0","error":{"code":1},"id":1})", "missing field `message`"},
      {R"({"jsonrpc":"2.0","error":{"code":"1","message":"m"},"id":1})",
       "invalid type: string \"1\", expected i64"},
      {R"({"jsonrpc":"2.0","error":{"code":9223372036854775808,"message":"m"},"id":1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"jsonrpc":"2.0","error":[1],"id":1})",
       "invalid length 1, expected struct JsonRpcError with 3 elements"},
      {R"({"jsonrpc":"2.0","error":[1,"m",null,4],"id":1})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto got = transport::read_response(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().display().substr(0, c.message.size()), c.message) << c.text;
    // Every refusal, including a type error, carries a position.
    EXPECT_NE(got.error().display().find(" at line "), std::string::npos) << got.error().display();
  }
}

TEST(JsonRpcResponseTest, ResultNestingIsLimited) {
  auto nested = [](int levels) {
    return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The envelope is the first level.
  EXPECT_TRUE(transport::read_response(nested(126)).has_value());
  auto deep = transport::read_response(nested(127));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

// A parameter record for the envelope tests.
struct Params {
  std::string text;
  // Appends {"t":...} and passes on the first error from record::write_text, leaving out partly
  // written.
  std::expected<void, std::string> write_json(std::string& out) const {
    out += "{\"t\":";
    if (auto ok = tavo_rpc_openrpc::record::write_text(out, text); !ok) return ok;
    out += '}';
    return {};
  }
};

TEST(JsonRpcRequestTest, WritesCompactlyInDeclarationOrder) {
  const transport::JsonRpcRequest<Params> request{"2.0", "logs.insert", Params{"a\"b\\c\n\x01\xC3\xA9"},
                                                  18446744073709551615ull};
  auto got = transport::write(request);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "{\"jsonrpc\":\"2.0\",\"method\":\"logs.insert\",\"params\":{\"t\":\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"},"
            "\"id\":18446744073709551615}");
}

TEST(JsonRpcRequestTest, TextThatIsNotUtf8DoesNotWrite) {
  auto params = transport::write(transport::JsonRpcRequest<Params>{"2.0", "m", Params{"\xFF"}, 1});
  ASSERT_FALSE(params.has_value());
  EXPECT_EQ(params.error(), "string is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  // A truncated multi-byte sequence in the method name also makes write() fail, not just one in
  // the params.
  EXPECT_FALSE(transport::write(transport::JsonRpcRequest<Params>{"2.0", "m\xC3", Params{""}, 1}).has_value());
}

// A result record that takes any value.
struct AnyResult {
  Value value;
  static std::expected<AnyResult, std::string> from_json(const Value& v) {
    // Refuses strings only, so a string result exercises the "Failed to deserialize result" path.
    if (v.is_string()) return std::unexpected("invalid type: " + tavo_json::describe(v) + ", expected x");
    return AnyResult{v};
  }
};

TEST(ParseRpcResponseTest, ErrorWinsThenResultThenNeither) {
  const struct {
    std::string text;
    std::string display;  // empty: success
  } cases[] = {
      {R"({"jsonrpc":"2.0","result":{"a":1},"id":99})", ""},
      {R"({"jsonrpc":"2.0","result":1,"error":{"code":-32601,"message":"Method not found","data":7},"id":1})",
       "RPC error -32601: Method not found (data: 7)"},
      {R"({"jsonrpc":"2.0","error":{"code":-1,"message":"m","data":null},"id":1})", "RPC error -1: m"},
      {R"({"jsonrpc":"2.0","result":null,"id":1})", "Invalid response: Response contains neither result nor error"},
      {R"({"jsonrpc":"2.0","id":1})", "Invalid response: Response contains neither result nor error"},
      {R"({"jsonrpc":"2.0","result":"s","id":1})",
       "Deserialization error: Failed to deserialize result: invalid type: string \"s\", expected x"},
      {R"({"jsonrpc":"2.0","result":1})",
       "Deserialization error: Failed to parse response: missing field `id` at line 1 column 28"},
  };
  // The last case fails at column 28, the closing brace, where the object ends without an id. A
  // present error wins even when a result is also present. A null data adds no "(data: ...)" part.
  for (const auto& c : cases) {
    auto got = OpenRpcTransport::parse_rpc_response<AnyResult>(c.text);
    if (c.display.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().display(), c.display);
    }
  }
}

}  // namespace
