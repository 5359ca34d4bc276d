/*
 * Tests read_request, which reads a JSON-RPC body into method, id and params, and write_response,
 * which writes a response as compact text. A request is either an object with named fields or an
 * array holding version, id, method and optional params in that order. Each test runs a table of
 * cases through one loop. Readable bodies are checked through the method and through the id and
 * params written back with tavo_json::write. Failing bodies are checked against their whole
 * display() text, line and column included.
 */
#include "embedder_lib/rpc.h"

#include <gtest/gtest.h>

#include "json/writer.h"

namespace tavo_embedder_lib::rpc {
namespace {

// Gives levels opening brackets followed by as many closing ones, so nested(2) is "[[]]". The
// depth cases use it to measure the nesting limit.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

struct ReadCase {
  std::string body;
  std::string method;
  std::string id;      // compact JSON
  std::string params;  // compact JSON
};

TEST(RpcRequest, BodyForms) {
  const ReadCase cases[] = {
      {R"({"jsonrpc":"1.0","id":7,"method":"health"})", "health", "7", "null"},
      {R"(["2.0", 5, "info"])", "info", "5", "null"},
      {R"(["2.0", "x", "embed", {"texts":["a"]}])", "embed", R"("x")", R"({"texts":["a"]})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"info","extra":{"a":[1,2]}})", "info", "1", "null"},
      {" \t\r\n{\"params\":[1],\"method\":\"m\",\"id\":null,\"jsonrpc\":\"\"} \n", "m", "null",
       "[1]"},
      {R"({"jsonrpc":"2.0","id":{"z":[true],"a":-1},"method":"m","params":null})", "m",
       R"({"a":-1,"z":[true]})", "null"},
      {R"({"jsonrpc":"2.0","i\u0064":1,"method":"M\u00e9"})", "M\xc3\xa9", "1", "null"},
      // Ignored keys may repeat and nest without limit; their values are skipped unread.
      {R"({"x":1,"x":2,"jsonrpc":"2.0","id":1,"method":"m","deep":)" + nested(100000) + "}", "m",
       "1", "null"},
      // id and params may nest 126 levels below the request itself.
      {R"({"jsonrpc":"2.0","id":)" + nested(126) + R"(,"method":"m","params":)" + nested(126) + "}",
       "m", nested(126), nested(126)},
      {R"(["2.0",)" + nested(126) + R"(,"m",)" + nested(126) + "]", "m", nested(126), nested(126)},
  };
  for (const auto& c : cases) {
    const auto request = read_request(c.body);
    // Only 80 characters of the body are printed, since one body holds 200,000 brackets. ASSERT
    // stops the test at the first failing case.
    ASSERT_TRUE(request) << c.body.substr(0, 80) << ": " << request.error().display();
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(tavo_json::write(request->id), c.id);
    EXPECT_EQ(tavo_json::write(request->params), c.params);
  }
}

// Expected display() text. Its column is that of the last character read, so an empty body gives
// column 0 and "{}" gives column 2, the closing brace.
struct ErrorCase {
  std::string body;
  std::string error;
};

// Missing fields are reported at the closing brace in the order jsonrpc, id, method, and "Method"
// does not count as method. A duplicate key is reported at its closing quote. A wrong scalar is
// reported at its last character, while an array or map is reported at the colon before it. In
// BodyForms 126 nested levels pass, but 127 fail here: 22 prefix characters plus 127 brackets put
// the error at column 149.
TEST(RpcRequest, ObjectFormErrors) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{}", "missing field `jsonrpc` at line 1 column 2"},
      {R"({"id":1,"method":"m"})", "missing field `jsonrpc` at line 1 column 21"},
      {R"({"jsonrpc":"2.0","method":"health"})", "missing field `id` at line 1 column 35"},
      {R"({"jsonrpc":"2.0","id":1,"Method":"info"})", "missing field `method` at line 1 column 40"},
      {"{\n\"jsonrpc\":\"2.0\",\n\"id\":1\n}", "missing field `method` at line 4 column 1"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"info"})",
       "duplicate field `id` at line 1 column 28"},
      // The duplicate is found before its value is read; the reader still closes the object.
      {R"({"method":"a","method" : broken)", "duplicate field `method` at line 1 column 23"},
      {R"({"params":1,"params"})", "duplicate field `params` at line 1 column 21"},
      {R"({"jsonrpc":5,"id":1,"method":"m"})",
       "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"jsonrpc":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"jsonrpc":"2.0","id":1,"method":["x"]})",
       "invalid type: sequence, expected a string at line 1 column 33"},
      {R"({"method":{"a":)", "invalid type: map, expected a string at line 1 column 10"},
      {R"({"jsonrpc":"2.0" "id":1})", "expected `,` or `}` at line 1 column 18"},
      {R"({"jsonrpc":"2.0",})", "trailing comma at line 1 column 18"},
      {R"({"jsonrpc" "2.0"})", "expected `:` at line 1 column 12"},
      {R"({"jsonrpc":"2.0",)", "EOF while parsing a value at line 1 column 17"},
      {R"({"jsonrpc":"2.0")", "EOF while parsing an object at line 1 column 16"},
      {R"({"jsonrpc")", "EOF while parsing an object at line 1 column 10"},
      {R"({"jsonrpc":)", "EOF while parsing a value at line 1 column 11"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m"} x)", "trailing characters at line 1 column 39"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m"}{})", "trailing characters at line 1 column 38"},
      {R"({"jsonrpc":"2.0","id":)" + std::string(127, '[') + std::string(127, ']') +
           R"(,"method":"m"})",
       "recursion limit exceeded at line 1 column 149"},
      {R"({"params":)" + std::string(127, '['), "recursion limit exceeded at line 1 column 137"},
  };
  for (const auto& c : cases) {
    const auto request = read_request(c.body);
    ASSERT_FALSE(request) << c.body;
    EXPECT_EQ(request.error().display(), c.error) << c.body.substr(0, 80);
  }
}

// An array with fewer than three elements fails at its closing bracket with an invalid-length
// error. A fifth element is reported as trailing characters at column 19, where it starts. Nesting
// inside the array hits the same limit, with 7 prefix characters plus 127 brackets giving column
// 134. Any other top-level value gives a type error naming its kind, reported at its last
// character.
TEST(RpcRequest, ArrayAndOtherFormErrors) {
  const ErrorCase cases[] = {
      {R"(["2.0", 5])",
       "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 10"},
      {"[ ]",
       "invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 column 3"},
      {R"(["2.0",5,"m",null,5])", "trailing characters at line 1 column 19"},
      {R"(["2.0",5,"m",null,])", "trailing comma at line 1 column 19"},
      {R"(["2.0",5,"m",null,)", "trailing characters at line 1 column 18"},
      {R"(["2.0",5,"m",])", "trailing comma at line 1 column 14"},
      {R"(["2.0",5,"m")", "EOF while parsing a list at line 1 column 12"},
      {R"(["2.0",5,"m",null)", "EOF while parsing a list at line 1 column 17"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"(["2.0" 5])", "expected `,` or `]` at line 1 column 8"},
      {R"(["2.0",5,"m"}])", "expected `,` or `]` at line 1 column 13"},
      {R"([5,5,"m"])", "invalid type: integer `5`, expected a string at line 1 column 2"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"info"}])",
       "invalid type: map, expected a string at line 1 column 1"},
      {R"(["2.0",)" + std::string(127, '['), "recursion limit exceeded at line 1 column 134"},
      {"5", "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
      {" \"x\"", "invalid type: string \"x\", expected struct JsonRpcRequest at line 1 column 4"},
      {"null", "invalid type: null, expected struct JsonRpcRequest at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected struct JsonRpcRequest at line 1 column 5"},
      {"-1.5",
       "invalid type: floating point `-1.5`, expected struct JsonRpcRequest at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto request = read_request(c.body);
    ASSERT_FALSE(request) << c.body;
    EXPECT_EQ(request.error().display(), c.error) << c.body.substr(0, 80);
  }
}

// write_response writes jsonrpc, then id, then result or error, with no spaces, and failure() and
// success() fill in "2.0". Object keys inside id and result come out sorted, and quotes and
// newlines in the message are escaped. A response with neither result nor error set has both left
// out.
TEST(RpcResponse, CompactTextInKeyOrder) {
  const std::pair<JsonRpcResponse, std::string> cases[] = {
      {JsonRpcResponse::failure(nullptr, kInvalidRequest, "failed to read request body"),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"failed to read request body"}})"},
      {JsonRpcResponse::success("abc", tavo_json::Value{{"b", 1}, {"a", {2.5, "x"}}}),
       R"({"jsonrpc":"2.0","id":"abc","result":{"a":[2.5,"x"],"b":1}})"},
      {JsonRpcResponse::failure(tavo_json::Value{{"z", 1}, {"a", nullptr}}, kMethodNotFound,
                                "Method not found: a\"b\n"),
       R"({"jsonrpc":"2.0","id":{"a":null,"z":1},"error":{"code":-32601,"message":"Method not found: a\"b\n"}})"},
      {JsonRpcResponse{"2.0", 1, std::nullopt, std::nullopt}, R"({"jsonrpc":"2.0","id":1})"},
  };
  for (const auto& [response, text] : cases) EXPECT_EQ(write_response(response), text);
}

}  // namespace
}  // namespace tavo_embedder_lib::rpc
