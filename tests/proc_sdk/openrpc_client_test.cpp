/*
 * Tests LogsInsertInput writing and LogsInsertOutput reading on their own, then runs logs_insert
 * end to end against a StandInSupervisor child on its socket path. Each end-to-end call runs as a
 * coroutine through tavo_test::run. Each call opens a fresh client with connect_socket. The tests
 * then check either the request body the supervisor recorded or the display text of the
 * OpenRpcError that came back.
 */
#include "proc_sdk/openrpc_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/stand_in_supervisor.h"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tavo_json::Value;
using tavo_proc_sdk::openrpc_client::LogsInsertInput;
using tavo_proc_sdk::openrpc_client::LogsInsertOutput;
using tavo_proc_sdk::openrpc_client::OpenRpcError;
using tavo_proc_sdk::openrpc_client::TavoProcRPCAPIClient;
using tavo_test::StandInSupervisor;

// A write error is recorded as a non-fatal failure rather than thrown, so the caller's comparison
// still runs and reports the mismatch on its own.
std::string written(const LogsInsertInput& input) {
  std::string out;
  auto ok = input.write_json(out);
  EXPECT_TRUE(ok.has_value());
  return out;
}

// Only engaged optional fields are written, and keys follow the struct's declaration order, not
// the order given in the initializer.
TEST(LogsInsertInputTest, WritesSetFieldsOnlyInDeclarationOrder) {
  EXPECT_EQ(written({.src = "a", .content = "b"}), R"({"src":"a","content":"b"})");
  // An engaged but empty tags vector still writes its key, so presence decides and not emptiness.
  EXPECT_EQ(written({.src = "a", .content = "b", .tags = std::vector<std::string>{}}),
            R"({"src":"a","content":"b","tags":[]})");
  // content is escaped as a JSON string, never embedded as JSON. The INT64_MIN epoch is written
  // with its full digits.
  EXPECT_EQ(written({.src = "s",
                     .content = "{\"k\":1}",
                     .context_name = "core",
                     .loglevel = -3,
                     .error = false,
                     .tags = std::vector<std::string>{"tavo_embedderd", "usage"},
                     .epoch = INT64_MIN}),
            R"({"src":"s","content":"{\"k\":1}","context_name":"core","loglevel":-3,"error":false,)"
            R"("tags":["tavo_embedderd","usage"],"epoch":-9223372036854775808})");
  // Empty src and content are still written, so only disengaged optionals are dropped.
  EXPECT_EQ(written({.src = "", .content = "", .error = true, .epoch = 17}),
            R"({"src":"","content":"","error":true,"epoch":17})");
}

// One bad tag fails the whole write. The index in the message counts from the start of that tag
// string, so the single byte is index 0.
TEST(LogsInsertInputTest, TextThatIsNotUtf8DoesNotWrite) {
  std::string out;
  auto got = LogsInsertInput{.src = "s", .content = "c", .tags = std::vector<std::string>{"ok", "\x80"}}.write_json(out);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "string is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

// A result is accepted either as an object with an optional logid, with unknown keys ignored, or
// as a one-element array holding the logid. Null in either form gives no logid.
TEST(LogsInsertOutputTest, ReadsBothForms) {
  const struct {
    std::string result;
    std::optional<std::int64_t> logid;
  } cases[] = {
      {"{}", std::nullopt},
      {R"({"logid":42,"other":[1]})", 42},
      {R"({"logid":null})", std::nullopt},
      {R"({"logid":-9223372036854775808})", INT64_MIN},
      {"[42]", 42},
      {"[null]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = LogsInsertOutput::from_json(Value::parse(c.result));
    ASSERT_TRUE(got.has_value()) << c.result << ": " << got.error();
    EXPECT_EQ(got->logid, c.logid) << c.result;
  }
}

// A scalar or an array of the wrong length fails at the struct level, while a bad logid reports
// "expected i64". 9223372036854775808 is one past INT64_MAX, so it is an invalid value rather than
// a wrong type.
TEST(LogsInsertOutputTest, RefusesOtherShapes) {
  const struct {
    std::string result;
    std::string message;
  } cases[] = {
      {"42", "invalid type: integer `42`, expected struct LogsInsertOutput"},
      {R"("ok")", "invalid type: string \"ok\", expected struct LogsInsertOutput"},
      {"true", "invalid type: boolean `true`, expected struct LogsInsertOutput"},
      {"[]", "invalid length 0, expected struct LogsInsertOutput with 1 element"},
      {"[1,2]", "invalid length 2, expected struct LogsInsertOutput with 1 element"},
      {R"({"logid":"42"})", "invalid type: string \"42\", expected i64"},
      {R"({"logid":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"logid":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["x"])", "invalid type: string \"x\", expected i64"},
  };
  for (const auto& c : cases) {
    auto got = LogsInsertOutput::from_json(Value::parse(c.result));
    ASSERT_FALSE(got.has_value()) << c.result;
    EXPECT_EQ(got.error(), c.message);
  }
}

using InsertResult = std::expected<LogsInsertOutput, OpenRpcError>;

// A connect failure is returned as the same OpenRpcError type as a call failure, so callers check
// one expected.
asio::awaitable<InsertResult> insert(const StandInSupervisor& sup, LogsInsertInput input) {
  auto client = co_await TavoProcRPCAPIClient::connect_socket(sup.socket_path());
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return co_await client->logs_insert(std::move(input));
}

TEST(TavoProcRPCAPIClientTest, LogsInsertOnTheWire) {
  StandInSupervisor sup;
  auto got = tavo_test::run(insert(sup, {.src = "tavo_embedderd.init.model_load",
                                         .content = "Loading embedder models...",
                                         .context_name = "core",
                                         .tags = std::vector<std::string>{"init"}}));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->logid, 1);
  // requests() keeps only request records, so exactly one means the client made no extra calls.
  auto requests = sup.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"],
            R"({"jsonrpc":"2.0","method":"logs.insert","params":{"src":"tavo_embedderd.init.model_load",)"
            R"("content":"Loading embedder models...","context_name":"core","tags":["init"]},"id":1})");
}

TEST(TavoProcRPCAPIClientTest, ErrorsComeBackUnchanged) {
  StandInSupervisor sup;
  // In error mode the reply carries an error and a result together. The client must surface the
  // error as the Rpc alternative and ignore the result.
  sup.control({{"mode", "error"}, {"code", -32000}, {"message", "full"}, {"result", {{"logid", 3}}}});
  auto rpc = tavo_test::run(insert(sup, {.src = "s", .content = "c"}));
  ASSERT_FALSE(rpc.has_value());
  EXPECT_TRUE(rpc.error().is<OpenRpcError::Rpc>());
  EXPECT_EQ(rpc.error().display(), "RPC error -32000: full");

  // Content-Length 36 matches the body exactly, so the transport succeeds and the failure comes
  // only from the result shape.
  sup.control({{"mode", "raw"},
               {"raw", "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n{\"jsonrpc\":\"2.0\",\"result\":42,\"id\":1}"}});
  auto shape = tavo_test::run(insert(sup, {.src = "s", .content = "c"}));
  ASSERT_FALSE(shape.has_value());
  // The from_json message from RefusesOtherShapes comes back wrapped in two prefixes.
  EXPECT_EQ(shape.error().display(),
            "Deserialization error: Failed to deserialize result: invalid type: integer `42`, expected struct "
            "LogsInsertOutput");

  // A fresh empty directory guarantees no socket file exists, so connecting fails with ENOENT. The
  // message carries the path and the system error text.
  tavo_test::TempDir dir;
  auto unreachable = tavo_test::run([&]() -> asio::awaitable<std::string> {
    auto client = co_await TavoProcRPCAPIClient::connect_socket(dir.path() + "/none.sock");
    // An unexpected success returns an empty string, so the comparison below fails visibly.
    co_return client ? std::string() : client.error().display();
  }());
  EXPECT_EQ(unreachable, "Connection error: Failed to connect to " + dir.path() + "/none.sock: No such file or directory");
}

}  // namespace
