/*
 * Tests serve_rpc, which turns an HTTP request body into a JSON-RPC request, hands it to a
 * dispatcher and writes one usage record per dispatched call. It also tests client_address, which
 * picks the address for that record from forwarding headers or from the peer. The dispatcher and
 * the record sink are lambdas, so each test sees exactly what was dispatched and recorded. Bodies
 * that cannot be read or parsed are answered without either a dispatch or a record.
 */
#include "embedderd/rpc_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dispatch_fake_state.h"
#include "embedderd/dispatch_answer.h"
#include "json/writer.h"

namespace tavo_embedderd {
namespace {

using http::HttpHeader;
using tavo_embedder_lib::rpc::JsonRpcRequest;
using tavo_embedder_lib::rpc::JsonRpcResponse;
using usage_log::UsageLogEntry;

TEST(RpcExchange, ClientAddress) {
  struct Case {
    std::vector<HttpHeader> headers;
    std::string peer;
    std::string address;
  };
  // X-Forwarded-For wins over X-Real-IP whatever their order, and its first comma-separated entry
  // is taken with spaces and tabs trimmed. Header names match in any case, and values are not
  // checked to be addresses. An empty first entry, a non-ASCII byte or a control character makes
  // the header fall through to X-Real-IP, which is not split on commas, and then to the peer. Only
  // a name's first occurrence is read, so a bad first value is not rescued by a good second one.
  // Other names, such as Forwarded, are ignored.
  const Case cases[] = {
      {{}, "127.0.0.1", "127.0.0.1"},
      {{}, "::1", "::1"},
      {{}, "::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {{{"x-forwarded-for", " 10.0.0.1 , 10.0.0.2"}}, "p", "10.0.0.1"},
      {{{"X-Forwarded-For", "\t10.0.0.1\t"}}, "p", "10.0.0.1"},
      {{{"X-FORWARDED-FOR", "not an address"}}, "p", "not an address"},
      {{{"x-forwarded-for", ", 10.0.0.2"}, {"x-real-ip", " 10.9.9.9 "}}, "p", "10.9.9.9"},
      {{{"x-forwarded-for", ", 10.0.0.2"}}, "p", "p"},
      {{{"x-forwarded-for", "  "}}, "p", "p"},
      {{{"x-forwarded-for", "10.0.0.1\xc3\xa9"}, {"x-real-ip", "10.9.9.9"}}, "p", "10.9.9.9"},
      {{{"x-forwarded-for", "10.0.0.1\x7f"}}, "p", "p"},
      {{{"x-forwarded-for", "10.0.0.1\n"}}, "p", "p"},
      // Only the first occurrence of a header counts.
      {{{"x-forwarded-for", "\x01"}, {"x-forwarded-for", "10.0.0.3"}}, "p", "p"},
      {{{"x-forwarded-for", "10.0.0.4"}, {"x-forwarded-for", "10.0.0.3"}}, "p", "10.0.0.4"},
      {{{"x-real-ip", "a, b"}}, "p", "a, b"},
      {{{"x-real-ip", "a\xff"}, {"x-real-ip", "b"}}, "p", "p"},
      {{{"x-real-ip", "r"}, {"x-forwarded-for", "f"}}, "p", "f"},
      {{{"x-forwarded-for-not", "f"}, {"forwarded", "for=1.2.3.4"}}, "p", "p"},
  };
  for (const auto& c : cases) {
    // The first header's value labels a failing case, since the cases have no names.
    EXPECT_EQ(client_address(c.peer, c.headers), c.address)
        << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

// Serves through a dispatcher that keeps a copy of each request and answers with a fixed
// embeddings result, and through a sink that keeps each usage record.
struct Recorder {
  std::vector<JsonRpcRequest> dispatched;
  std::vector<UsageLogEntry> records;

  http::RpcHttpReply serve(http::RpcHttpRequest request) {
    return serve_rpc(
        std::move(request),
        [&](JsonRpcRequest r) {
          dispatched.push_back(r);
          r.params = nullptr;  // the dispatcher owns the request from here
          return JsonRpcResponse::success(std::move(r.id), {{"embeddings", {1, 2}}});
        },
        [&](UsageLogEntry e) { records.push_back(std::move(e)); });
  }
};

http::RpcHttpRequest body_request(std::optional<std::string> body) {
  return http::RpcHttpRequest{"127.0.0.1", {}, std::move(body), {}};
}

TEST(RpcExchange, UnreadableBodiesAreAnsweredAtOnce) {
  const std::string read_failure =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"failed to read request body"}})";
  // A missing body and one a byte over kMaxRequestBody both get -32600 with a null id. An empty or
  // otherwise unparsable body gets -32700 with the parser's position, and a batch array is refused
  // as a parse error.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, read_failure},
      {std::string(kMaxRequestBody + 1, ' '), read_failure},
      {"",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: EOF while parsing a value at line 1 column 0"}})"},
      {R"({"jsonrpc":"2.0","method":"health"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: missing field `id` at line 1 column 35"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"info"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid type: map, expected a string at line 1 column 1"}})"},
  };
  for (const auto& [body, reply] : cases) {
    Recorder recorder;
    const http::RpcHttpReply out = recorder.serve(body_request(body));
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.content_type, "application/json");
    EXPECT_EQ(out.body, reply);
    EXPECT_TRUE(recorder.dispatched.empty());
    EXPECT_TRUE(recorder.records.empty());
  }
}

TEST(RpcExchange, ParsedRequestIsDispatchedAndRecorded) {
  Recorder recorder;
  const HttpHeader headers[] = {{"X-Real-IP", "10.1.1.1"}};
  // before and after bracket the record's timestamp in epoch milliseconds.
  const auto before = usage_log::epoch_ms(std::chrono::system_clock::now());
  const http::RpcHttpReply out = recorder.serve(http::RpcHttpRequest{
      "127.0.0.1", headers,
      R"({"jsonrpc":"2.0","id":"x","method":"embed","params":{"texts":["a b","c"]}})", {}});
  const auto after = usage_log::epoch_ms(std::chrono::system_clock::now());

  EXPECT_EQ(out.body, R"({"jsonrpc":"2.0","id":"x","result":{"embeddings":[1,2]}})");
  ASSERT_EQ(recorder.dispatched.size(), 1u);
  EXPECT_EQ(recorder.dispatched[0].method, "embed");
  EXPECT_EQ(tavo_json::write(recorder.dispatched[0].params), R"({"texts":["a b","c"]})");
  ASSERT_EQ(recorder.records.size(), 1u);
  const UsageLogEntry& e = recorder.records[0];
  // The record's address comes from X-Real-IP through client_address, even though it is an IPv4
  // address.
  EXPECT_EQ(e.src_ipv6, "10.1.1.1");
  EXPECT_EQ(e.method, "embed");
  EXPECT_EQ(e.tokens_in, 3u);  // counted before the dispatcher took the params
  EXPECT_EQ(e.tokens_out, 2u);
  EXPECT_EQ(e.embeddings_processed, 2u);
  EXPECT_EQ(e.status, usage_log::kStatusOk);
  EXPECT_GE(e.ts_ms, before);
  EXPECT_LE(e.ts_ms, after);
}

// The dispatcher sleeps 30 ms, so a duration of at least 30 ms shows the timing spans the dispatch
// call.
TEST(RpcExchange, DurationCoversTheDispatcher) {
  std::vector<UsageLogEntry> records;
  serve_rpc(
      body_request(R"({"jsonrpc":"2.0","id":1,"method":"slow"})"),
      [](JsonRpcRequest r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return JsonRpcResponse::success(std::move(r.id), nullptr);
      },
      [&](UsageLogEntry e) { records.push_back(std::move(e)); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_GE(records[0].duration_ms, 30u);
}

TEST(RpcExchange, MethodsThroughTheDispatcherLeaveOneRecordEach) {
  const testing::FakeState state = testing::FakeState::full();
  std::vector<UsageLogEntry> records;
  const auto serve = [&](std::string body) {
    return serve_rpc(
        body_request(std::move(body)),
        [&](JsonRpcRequest r) { return dispatch::answer(state, std::move(r)); },
        [&](UsageLogEntry e) { records.push_back(std::move(e)); });
  };
  // An unknown method is answered with -32601 and the request's id, and it still leaves a record,
  // marked as an error with zero counts. So does embed with a non-string text.
  EXPECT_EQ(
      serve(R"({"jsonrpc":"2.0","id":3,"method":"Nope"})").body,
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: Nope"}})");
  serve(
      R"({"jsonrpc":"2.0","id":4,"method":"rerank","params":{"query":"a b c","documents":[["1","x"],["2","yy"],["3","z"]],"top_k":2}})");
  serve(R"({"jsonrpc":"2.0","id":5,"method":"embed","params":{"texts":[5]}})");
  serve(R"({"jsonrpc":"2.0","id":6,"method":"health"})");
  ASSERT_EQ(records.size(), 4u);
  const std::tuple<std::string, std::string_view, std::uint64_t, std::uint64_t, std::uint64_t>
      expected[] = {
          {"Nope", usage_log::kStatusErr, 0, 0, 0},
          {"rerank", usage_log::kStatusOk, 3, 0, 2},
          {"embed", usage_log::kStatusErr, 0, 0, 0},
          {"health", usage_log::kStatusOk, 0, 0, 0},
      };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& [method, status, in, out, processed] = expected[i];
    EXPECT_EQ(records[i].method, method);
    EXPECT_EQ(records[i].status, status) << method;
    EXPECT_EQ(records[i].tokens_in, in) << method;
    EXPECT_EQ(records[i].tokens_out, out) << method;
    EXPECT_EQ(records[i].embeddings_processed, processed) << method;
    EXPECT_EQ(records[i].src_ipv6, "127.0.0.1");
  }
}

}  // namespace
}  // namespace tavo_embedderd
