/*
 * Runs OpenRpcTransport against a StandInSupervisor listening on a unix socket. A JSON control
 * chooses how the next request is answered, with modes such as ok, close, raw bytes or a file,
 * status, error, non_utf8 and silent. requests() and wait_for_records() return what was received.
 * Coroutines are driven to the end by tavo_test::run, except where 40 calls share a four-thread
 * io_context. Outcomes are mostly checked through the display text of the OpenRpcError, often by
 * prefix.
 */
#include "openrpc/transport.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/stand_in_supervisor.h"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tavo_json::Value;
using tavo_rpc_openrpc::OpenRpcError;
using tavo_rpc_openrpc::OpenRpcTransport;
using tavo_test::StandInSupervisor;
using testing::HasSubstr;
using testing::StartsWith;

struct Params {
  std::string src;
  std::expected<void, std::string> write_json(std::string& out) const {
    out += "{\"src\":";
    if (auto ok = tavo_rpc_openrpc::record::write_text(out, src); !ok) return ok;
    out += '}';
    return {};
  }
};

struct Result {
  Value value;
  static std::expected<Result, std::string> from_json(const Value& v) {
    // The message comes from invalid_type, as in "invalid type: sequence, expected struct Result"
    // for a list result.
    if (!v.is_object()) return std::unexpected(tavo_json::invalid_type(v, "struct Result"));
    return Result{v};
  }
};

using CallResult = std::expected<Result, OpenRpcError>;

asio::awaitable<std::expected<OpenRpcTransport, OpenRpcError>> connect(std::string path) {
  co_return co_await OpenRpcTransport::connect_unix(std::move(path));
}

// Connects and makes `calls` calls in turn; the control is applied before each.
asio::awaitable<std::vector<CallResult>> calls(const StandInSupervisor& sup, std::vector<json> controls) {
  std::vector<CallResult> out;
  auto transport = co_await OpenRpcTransport::connect_unix(sup.socket_path());
  // A failed connect throws out of tavo_test::run, which fails the test rather than giving a
  // per-call result.
  if (!transport) throw std::runtime_error(transport.error().display());
  for (const auto& control : controls) {
    // Setting the control just before each call gives every call its own reply mode.
    sup.control(control);
    Params params{"s"};  // named: see the note in transport.h
    out.push_back(co_await transport->call<Result>("logs.insert", std::move(params)));
  }
  co_return out;
}

CallResult one_call(const StandInSupervisor& sup, const json& control) {
  return tavo_test::run(calls(sup, {control})).at(0);
}

TEST(OpenRpcTransportTest, ProbeOpensAndClosesOneEmptyConnection) {
  StandInSupervisor sup;
  auto transport = tavo_test::run(connect(sup.socket_path()));
  ASSERT_TRUE(transport.has_value());
  EXPECT_EQ(transport->socket_path(), sup.socket_path());
  EXPECT_EQ(transport->http_path(), "/rpc");
  // connect_unix makes one probe connection that sends nothing, and the supervisor records it as
  // kind "empty". Without a path given, the HTTP target is "/rpc".
  auto records = sup.wait_for_records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["kind"], "empty");
}

TEST(OpenRpcTransportTest, UnreachableSocketIsAConnectionError) {
  tavo_test::TempDir dir;
  // A socket file whose listener is gone: bound, never listening.
  const std::string stale = dir.path() + "/stale.sock";
  {
    // A socket bound and closed without listen() leaves a socket file that refuses connections.
    // The missing and refused cases both rely on this.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  const struct {
    std::string path;
    std::string display;
  } cases[] = {
      {dir.path() + "/missing.sock", "Connection error: Failed to connect to " + dir.path() +
                                         "/missing.sock: No such file or directory"},
      {stale, "Connection error: Failed to connect to " + stale + ": Connection refused"},
      {"/tmp/" + std::string(103, 'x'), "Connection error: Failed to connect to /tmp/" + std::string(103, 'x') +
                                            ": File name too long"},
  };
  for (const auto& c : cases) {
    auto got = tavo_test::run(connect(c.path));
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_TRUE(got.error().is<OpenRpcError::Connection>());
    EXPECT_EQ(got.error().display(), c.display);
  }
  // The empty path cannot be connected to either.
  auto empty = tavo_test::run(connect(""));
  ASSERT_FALSE(empty.has_value());
  // Only the prefix is checked, since the system message for an empty path is not pinned.
  EXPECT_THAT(empty.error().display(), StartsWith("Connection error: Failed to connect to : "));
}

TEST(OpenRpcTransportTest, RequestOnTheWireAndIdsCountingAcrossFailures) {
  StandInSupervisor sup;
  auto results = tavo_test::run(calls(sup, {json{{"mode", "close"}}, json{{"mode", "ok"}}, json{{"mode", "ok"}}}));
  EXPECT_FALSE(results[0].has_value());
  ASSERT_TRUE(results[1].has_value()) << results[1].error().display();
  EXPECT_EQ(results[1]->value, Value::parse(R"({"logid":1})"));
  ASSERT_TRUE(results[2].has_value());
  EXPECT_EQ(results[2]->value, Value::parse(R"({"logid":2})"));

  auto requests = sup.requests();
  // Mode close drops the first connection unread, yet its call still used id 1. The next two
  // bodies therefore carry ids 2 and 3, and their results carry logid 1 and 2.
  ASSERT_EQ(requests.size(), 2u);  // the first connection was closed before it was read
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["target"], "/rpc");
  EXPECT_EQ(requests[0]["version"], "HTTP/1.1");
  // Headers go out in this order. 68 is the byte length of the body below, with a one-digit id.
  const json headers = json::array({{"Content-Type", "application/json"}, {"Host", "localhost"}, {"Content-Length", "68"}});
  EXPECT_EQ(requests[0]["headers"], headers);
  // The failed first call used up id 1.
  EXPECT_EQ(requests[0]["body"], R"({"jsonrpc":"2.0","method":"logs.insert","params":{"src":"s"},"id":2})");
  EXPECT_EQ(requests[1]["body"], R"({"jsonrpc":"2.0","method":"logs.insert","params":{"src":"s"},"id":3})");
}

TEST(OpenRpcTransportTest, ParamsThatDoNotWriteAreASerializationErrorWithoutConnecting) {
  StandInSupervisor sup;
  auto got = tavo_test::run([&]() -> asio::awaitable<CallResult> {
    auto transport = co_await OpenRpcTransport::connect_unix(sup.socket_path());
    Params params{"\xC3("};
    co_return co_await transport->call<Result>("logs.insert", std::move(params));
  }());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(),
            "Serialization error: string is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  // Params are written before any request is sent, so an invalid multi-byte sequence fails with
  // nothing recorded.
  EXPECT_TRUE(sup.requests().empty());
}

// A 200 reply whose body comes in the given chunks.
std::string chunked(const std::vector<std::string>& chunks) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hex, so the five-byte chunk "{\"jso" is framed as "5\r\n{\"jso\r\n".
  for (const auto& c : chunks) out += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
  return out + "0\r\n\r\n";
}

std::string raw_reply(const std::string& status_line, const std::string& body) {
  // Frames a body with an exact Content-Length after any status line.
  return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(OpenRpcTransportTest, RepliesOfEveryShape) {
  StandInSupervisor sup;
  const std::string ok_body = R"({"jsonrpc":"2.0","result":{"logid":7},"id":1})";
  // Bodies past the 8 MiB limit: declared, and running until the connection closes.
  const std::string huge_file = sup.dir() + "/huge";
  const std::string huge_unframed_file = sup.dir() + "/huge_unframed";
  // 9437184 is 9 MiB, one MiB past the 8 MiB body limit. One file declares that length and the
  // other lets the body run to the close.
  std::ofstream(huge_file, std::ios::binary) << "HTTP/1.1 200 OK\r\nContent-Length: 9437184\r\n\r\n"
                                             << std::string(9437184, ' ');
  std::ofstream(huge_unframed_file, std::ios::binary) << "HTTP/1.1 200 OK\r\n\r\n" << std::string(9437184, ' ');
  const std::string r = "\xEF\xBF\xBD";
  // Any 2xx status is read as a reply, including 201 and 299. Other statuses become Transport
  // errors that quote the reason phrase and the body, and 302 is not followed. A 200 body must be
  // UTF-8: the failing index 50 is the first byte inside the "x" string. A non-2xx body is shown
  // with its bad bytes as r. Header and framing faults say "Request failed", while body faults say
  // "Failed to read response body".
  const struct {
    json control;
    std::string display;  // empty: success
  } cases[] = {
      {{{"mode", "ok"}}, ""},
      {{{"mode", "raw"}, {"raw", raw_reply("201 Created", ok_body)}}, ""},
      {{{"mode", "raw"}, {"raw", raw_reply("299 Whatever", ok_body)}}, ""},
      {{{"mode", "raw"}, {"raw", chunked({"{\"jso"})}},
       "Deserialization error: Failed to parse response: EOF while parsing a string"},
      {{{"mode", "raw"}, {"raw", chunked({"{\"jsonrpc\":\"2.0\",", "\"result\":{\"logid\":1},", "\"id\":1}"})}}, ""},
      // No length: the body runs until the connection closes.
      {{{"mode", "raw"}, {"raw", "HTTP/1.1 200 OK\r\n\r\n" + ok_body}}, ""},
      {{{"mode", "status"}, {"status", 404}, {"body", "nope"}}, "Transport error: HTTP 404 Not Found from /rpc: nope"},
      {{{"mode", "status"}, {"status", 500}, {"body", ""}},
       "Transport error: HTTP 500 Internal Server Error from /rpc: "},
      {{{"mode", "status"}, {"status", 599}, {"body", "x"}},
       "Transport error: HTTP 599 <unknown status code> from /rpc: x"},
      {{{"mode", "status"}, {"status", 302}, {"body", ok_body}},
       "Transport error: HTTP 302 Found from /rpc: " + ok_body},
      {{{"mode", "non_utf8"}},
       "Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 50"},
      {{{"mode", "non_utf8"}, {"status", 502}},
       "Transport error: HTTP 502 Bad Gateway from /rpc: {\"jsonrpc\":\"2.0\",\"result\":{\"logid\":1},\"id\":1,\"x\":\"" +
           r + r + "\"}"},
      {{{"mode", "error"}, {"code", -32601}, {"message", "Method not found"}, {"data", "x"}},
       "RPC error -32601: Method not found (data: \"x\")"},
      {{{"mode", "error"}, {"code", 3}, {"message", "m"}, {"result", {{"logid", 1}}}}, "RPC error 3: m"},
      {{{"mode", "raw"}, {"raw", raw_reply("200 OK", R"({"jsonrpc":"2.0","result":null,"id":1})")}},
       "Invalid response: Response contains neither result nor error"},
      {{{"mode", "raw"}, {"raw", raw_reply("200 OK", "")}},
       "Deserialization error: Failed to parse response: EOF while parsing a value at line 1 column 0"},
      {{{"mode", "raw"}, {"raw", "HTTP/1.1 204 No Content\r\n\r\n"}},
       "Deserialization error: Failed to parse response: EOF while parsing a value at line 1 column 0"},
      {{{"mode", "raw"}, {"raw", raw_reply("200 OK", "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":1}\n\t ")}}, ""},
      {{{"mode", "raw"}, {"raw", raw_reply("200 OK", ok_body + "x")}},
       "Deserialization error: Failed to parse response: trailing characters"},
      {{{"mode", "raw"}, {"raw", raw_reply("200 OK", R"({"jsonrpc":"2.0","result":{},"id":"1"})")}},
       "Deserialization error: Failed to parse response: invalid type: string \"1\", expected u64"},
      {{{"mode", "raw"}, {"raw", raw_reply("200 OK", R"({"result":{},"id":1})")}},
       "Deserialization error: Failed to parse response: missing field `jsonrpc`"},
      {{{"mode", "raw"}, {"raw", raw_reply("200 OK", "<html>")}},
       "Deserialization error: Failed to parse response: expected value"},
      {{{"mode", "raw"}, {"raw", raw_reply("200 OK", R"({"jsonrpc":"2.0","result":[1],"id":1})")}},
       "Deserialization error: Failed to deserialize result: invalid type: sequence, expected struct Result"},
      {{{"mode", "raw"}, {"raw", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\""}},
       "Transport error: Failed to read response body: partial message"},
      {{{"mode", "raw"}, {"raw_file", huge_file}}, "Transport error: Failed to read response body: body limit exceeded"},
      {{{"mode", "raw"}, {"raw_file", huge_unframed_file}},
       "Transport error: Failed to read response body: body limit exceeded"},
      {{{"mode", "raw"}, {"raw", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"}},
       "Transport error: Request failed: header limit exceeded"},
      {{{"mode", "raw"}, {"raw", "HELLO\r\n\r\n"}}, "Transport error: Request failed: bad version"},
      {{{"mode", "raw"}, {"raw", "HTTP/1.1 200 OK\r\nContent-Le"}}, "Transport error: Request failed: partial message"},
      {{{"mode", "raw"}, {"raw", ""}}, "Transport error: Request failed: end of stream"},
  };
  for (const auto& c : cases) {
    auto got = one_call(sup, c.control);
    if (c.display.empty()) {
      EXPECT_TRUE(got.has_value()) << c.control.dump() << ": " << got.error().display();
    } else {
      ASSERT_FALSE(got.has_value()) << c.control.dump();
      // Prefix matching leaves room for positions and other text after the message.
      EXPECT_THAT(got.error().display(), StartsWith(c.display)) << c.control.dump();
    }
  }
}

TEST(OpenRpcTransportTest, ConnectionErrorsWriteOneStandardErrorLine) {
  StandInSupervisor sup;
  testing::internal::CaptureStderr();
  // Content-Length 9 with one body byte ends as a partial message. That connection fault writes
  // exactly one stderr line, while the 500 reply writes nothing.
  auto closed = one_call(sup, {{"mode", "raw"}, {"raw", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{"}});
  auto fine = one_call(sup, {{"mode", "status"}, {"status", 500}, {"body", "x"}});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(closed.has_value());
  ASSERT_FALSE(fine.has_value());
  EXPECT_EQ(err, "OpenRPC transport: connection error: partial message\n");
}

TEST(OpenRpcTransportTest, CancelledCallClosesItsConnectionQuietly) {
  StandInSupervisor sup;
  sup.control({{"mode", "silent"}});
  testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  auto winner = tavo_test::run([&]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    auto transport = co_await OpenRpcTransport::connect_unix(sup.socket_path());
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    Params params{"s"};
    // Mode silent never answers, so the 200 ms timer wins and the || operator cancels the call.
    // Index 1 is the timer. The cancelled call must not print, and must free the way for the next
    // call.
    auto outcome = co_await (transport->call<Result>("logs.insert", std::move(params)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return outcome.index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The connection is gone: the stand-in's silent handler sees the end and the next call
  // goes through.
  sup.control({{"mode", "ok"}});
  EXPECT_TRUE(one_call(sup, {{"mode", "ok"}}).has_value());
}

TEST(OpenRpcTransportTest, ConcurrentCallsOnOneTransportGetDistinctIds) {
  StandInSupervisor sup;
  constexpr int kCalls = 40;
  auto transport = tavo_test::run(connect(sup.socket_path()));
  ASSERT_TRUE(transport.has_value());
  asio::io_context io;
  std::atomic<int> good{0};
  for (int i = 0; i < kCalls; ++i) {
    // Completion handlers may run on any of the four threads, so successes are counted in an
    // atomic.
    asio::co_spawn(io, transport->call<Result>("logs.insert", Params{"s"}),
                   [&good](std::exception_ptr, CallResult r) { good += r.has_value() ? 1 : 0; });
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(good.load(), kCalls);
  std::set<std::uint64_t> ids;
  for (const auto& r : sup.requests()) ids.insert(json::parse(r["body"].get<std::string>())["id"].get<std::uint64_t>());
  // Forty distinct ids with minimum 1 and maximum 40 means each id from 1 to 40 was used exactly
  // once.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), static_cast<std::uint64_t>(kCalls));
}

}  // namespace
