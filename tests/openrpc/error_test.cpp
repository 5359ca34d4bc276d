/*
 * Checks the display text of each OpenRpcError kind, and that fmt::format gives the same text.
 * Each kind writes its own prefix before the stored message. Rpc writes its code and, when data is
 * present, the data written compactly in parentheses.
 */
#include "openrpc/error.h"

#include <gtest/gtest.h>

namespace {

using tavo_rpc_openrpc::OpenRpcError;
using tavo_json::Value;

TEST(OpenRpcErrorTest, DisplayTextOfEveryKind) {
  const struct {
    OpenRpcError error;
    std::string display;
  } cases[] = {
      {OpenRpcError::Connection{"Failed to connect to /s: Connection refused"},
       "Connection error: Failed to connect to /s: Connection refused"},
      {OpenRpcError::Serialization{"bad"}, "Serialization error: bad"},
      {OpenRpcError::Deserialization{"Failed to parse response: x"},
       "Deserialization error: Failed to parse response: x"},
      {OpenRpcError::Transport{""}, "Transport error: "},
      {OpenRpcError::Timeout{"late"}, "Timeout: late"},
      {OpenRpcError::InvalidResponse{"Response contains neither result nor error"},
       "Invalid response: Response contains neither result nor error"},
      // The message is written as stored: no quoting or trimming.
      {OpenRpcError::Transport{" \"q\"\n"}, "Transport error:  \"q\"\n"},
      {OpenRpcError::Rpc{-32601, "Method not found", std::nullopt}, "RPC error -32601: Method not found"},
      {OpenRpcError::Rpc{-32601, "Method not found", Value(7)},
       "RPC error -32601: Method not found (data: 7)"},
      {OpenRpcError::Rpc{-32601, "Method not found", Value("x")},
       "RPC error -32601: Method not found (data: \"x\")"},
      {OpenRpcError::Rpc{5, "m", Value::parse(R"({"a":[1,2.5],"b":null})")},
       "RPC error 5: m (data: {\"a\":[1,2.5],\"b\":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // The error type must be formattable with fmt, and its formatted text must equal display().
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

TEST(OpenRpcErrorTest, KindIsKept) {
  const OpenRpcError e = OpenRpcError::Rpc{-1, "m", Value(true)};
  // is<> tests the active kind, and get<> reaches its fields. Rpc data is held as an optional
  // Value and compares equal to Value(true).
  ASSERT_TRUE(e.is<OpenRpcError::Rpc>());
  EXPECT_FALSE(e.is<OpenRpcError::Transport>());
  EXPECT_EQ(e.get<OpenRpcError::Rpc>()->code, -1);
  EXPECT_EQ(*e.get<OpenRpcError::Rpc>()->data, Value(true));
}

}  // namespace
