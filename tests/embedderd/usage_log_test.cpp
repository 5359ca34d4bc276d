/*
 * Checks the usage-log helpers one at a time: how many words a JSON value holds, the tokens_in
 * count for each method, the entry make_entry builds from a reply, the clock conversions to whole
 * milliseconds, and the one-line JSON text of an entry. Each test is a table of cases. Inputs go
 * through the local json helper, so a malformed literal fails that case and shows its text.
 */
#include "embedderd/usage_log.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace tavo_embedderd::usage_log {
namespace {

using tavo_embedder_lib::rpc::JsonRpcResponse;

// On a parse failure this records the failure with the offending text and returns a default Value,
// so the table loop still runs its remaining cases.
tavo_json::Value json(std::string_view text) {
  auto v = tavo_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : tavo_json::Value();
}

TEST(UsageLog, WordCount) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {R"("  a\tb\u3000c  ")", 3},
      {R"("")", 0},
      {R"(" \n ")", 0},
      {R"("one")", 1},
      {"42", 0},
      {"null", 0},
      {"true", 0},
      {R"(["a b"])", 0},
      {R"({"a":"b c"})", 0},
  };
  for (const auto& [value, words] : cases) EXPECT_EQ(ws_count(json(value)), words) << value;
}

// For embed, the words of a texts array are used when they add up to more than zero, and
// non-string items are skipped; otherwise text is counted. So ["",""] with "x y z" gives 3, and a
// non-array texts falls back to "c" for 1. For rerank the query is counted, while documents given
// as objects or as a non-array add nothing. Method names match case-sensitively.
TEST(UsageLog, TokensIn) {
  const std::tuple<const char*, const char*, std::uint64_t> cases[] = {
      {"embed", R"({"texts":["one two","three"]})", 3},
      {"embed", R"({"texts":[],"text":"a b"})", 2},
      {"embed", R"({"texts":[""," "],"text":"x y z"})", 3},
      {"embed", R"({"texts":["a",5,"b c"],"text":"ignored here"})", 3},
      {"embed", R"({"texts":"a b","text":"c"})", 1},
      {"embed", R"({"text":5})", 0},
      {"embed", R"([["a b c"],1])", 0},
      {"embed", "null", 0},
      {"rerank", R"({"query":"a b c","documents":[{"id":"1","text":"x y z"}]})", 3},
      {"rerank", R"({"query":"q","documents":null,"docs":["a b"]})", 1},
      {"rerank", R"({"query":"q","docs":["a b",["c","d e"]]})", 3},
      {"rerank", R"({"query":"q r","documents":"x y"})", 2},
      {"rerank", R"({"query":5,"docs":[]})", 0},
      {"rerank", R"(["a b",["c d"]])", 0},
      {"info", R"({"texts":["a"],"query":"b"})", 0},
      {"health", "null", 0},
      {"Embed", R"({"texts":["a b"]})", 0},
  };
  for (const auto& [method, params, expected] : cases) {
    EXPECT_EQ(tokens_in(method, json(params)), expected) << method << " " << params;
  }
}

// make_entry takes tokens_in as given (7 here) and derives the rest from the reply. An error reply
// gives kStatusErr with zero counts. For embed, both counts are the length of an embeddings array,
// so two items give 2 and 2. For rerank, embeddings_processed is the length of a result array and
// tokens_out stays 0.
TEST(UsageLog, OutcomeFromTheReply) {
  const auto ok = [](const char* result) { return JsonRpcResponse::success(1, json(result)); };
  const auto err = JsonRpcResponse::failure(1, -32602, "bad");
  const std::tuple<const char*, JsonRpcResponse, std::string_view, std::uint64_t, std::uint64_t>
      cases[] = {
          {"embed", ok(R"({"embeddings":[{},{}],"model":"Fast"})"), kStatusOk, 2, 2},
          {"embed", ok(R"({"embeddings":[]})"), kStatusOk, 0, 0},
          {"embed", ok(R"({"embeddings":{"a":1}})"), kStatusOk, 0, 0},
          {"embed", ok("[1,2]"), kStatusOk, 0, 0},
          {"embed", err, kStatusErr, 0, 0},
          {"rerank", ok(R"([{"id":"a"},{"id":"b"},{"id":"c"}])"), kStatusOk, 0, 3},
          {"rerank", ok(R"({"embeddings":[1]})"), kStatusOk, 0, 0},
          {"rerank", err, kStatusErr, 0, 0},
          {"health", ok(R"({"status":"ok"})"), kStatusOk, 0, 0},
          {"Embed", JsonRpcResponse::failure(1, -32601, "Method not found: Embed"), kStatusErr, 0,
           0},
      };
  for (const auto& [method, reply, status, out, processed] : cases) {
    const UsageLogEntry e =
        make_entry(std::chrono::system_clock::time_point{}, "c", method, 7, reply, {});
    EXPECT_EQ(e.status, status) << method;
    EXPECT_EQ(e.tokens_out, out) << method;
    EXPECT_EQ(e.embeddings_processed, processed) << method;
    EXPECT_EQ(e.tokens_in, 7u);
    EXPECT_EQ(e.method, method);
  }
}

// epoch_ms clamps times before the epoch to 0 and truncates the rest, so 1,999,999,999 ns reads
// 1999. whole_ms also drops the fraction: 12,999,999 ns gives 12, and anything under a millisecond
// gives 0.
TEST(UsageLog, ClockReadings) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(epoch_ms(system_clock::time_point{} - milliseconds(5)), 0u);
  EXPECT_EQ(epoch_ms(system_clock::time_point{} + nanoseconds(1'999'999'999)), 1999u);
  EXPECT_EQ(whole_ms(nanoseconds(12'999'999)), 12u);
  EXPECT_EQ(whole_ms(nanoseconds(999'999)), 0u);
}

TEST(UsageLog, RecordTextKeyForKey) {
  UsageLogEntry e;
  e.ts_ms = static_cast<unsigned __int128>(1) << 64;
  e.src_ipv6 = "a\"b\\c\x01\x7f\xc3\xa9";
  e.method = "embed\n";
  e.tokens_in = 5;
  e.tokens_out = 2;
  e.embeddings_processed = 2;
  e.duration_ms = 12;
  e.status = kStatusOk;
  EXPECT_EQ(to_json(e),
            "{\"ts_ms\":18446744073709551616,\"src_ipv6\":\"a\\\"b\\\\c\\u0001\x7f\xc3\xa9\","
            "\"method\":\"embed\\n\",\"tokens_in\":5,\"tokens_out\":2,\"embeddings_processed\":2,"
            "\"duration_ms\":12,\"status\":\"ok\"}");
  e = UsageLogEntry{};
  e.status = kStatusErr;
  EXPECT_EQ(to_json(e), R"({"ts_ms":0,"src_ipv6":"","method":"","tokens_in":0,"tokens_out":0,)"
                        R"("embeddings_processed":0,"duration_ms":0,"status":"err"})");
}

}  // namespace
}  // namespace tavo_embedderd::usage_log
