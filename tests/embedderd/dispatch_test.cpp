/*
 * Checks the JSON-RPC method bodies on text from end to end. Each test builds a request with
 * call(), parses it and runs answer() against a FakeState through reply_to(), then compares the
 * serialized reply, either in full or by substring. The fakes' recorded calls and stops let tests
 * check which model ran, with which items and which stop, and that refused requests ran nothing.
 * Tables of cases fix the parameter shapes, how quality and top_k are coerced, error codes and
 * messages, the item cap and how values are encoded. The last test swaps in real ONNX models and
 * the dispatch entry point.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "dispatch_fake_state.h"
#include "embedder_lib/ml/run_stop.h"
#include "embedderd/dispatch.h"
#include "embedderd/dispatch_answer.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tavo_embedderd::dispatch {
namespace {

using tavo_embedder_lib::Error;
using tavo_embedder_lib::config::EmbedderModel;
using tavo_embedderd::testing::DocPairs;
using tavo_embedderd::testing::FakeState;
using tavo_embedderd::testing::Vectors;

// The reply text for a request body.
std::string reply_to(const FakeState& state, std::string_view body,
                     const tavo_embedder_lib::ml::RunStop* stop = nullptr) {
  // read_request parses the whole envelope; answer runs the method against the fake state, and
  // write_response serializes its result or error.
  auto request = tavo_embedder_lib::rpc::read_request(body);
  EXPECT_TRUE(request) << body << ": " << request.error().display();
  // Returning early avoids dereferencing the failed expected, and the empty reply then also fails
  // the caller's comparison.
  if (!request) return {};
  return tavo_embedder_lib::rpc::write_response(answer(state, std::move(*request), stop));
}

// Doubled braces are literal braces for fmt. id and params go in as raw JSON text, so a string id
// must be passed with its quotes, while method is placed inside quotes without escaping.
std::string call(std::string_view method, std::string_view params, std::string_view id = "1") {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method,
                     params);
}

// message_json is also raw JSON, so callers wrap a message in quotes and escape any quotes inside
// it beforehand.
std::string error_reply(int code, std::string_view message_json, std::string_view id = "1") {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":{}}}}})", id, code,
                     message_json);
}

// Builds a state holding only the listed embedders, plus the reranker if asked, so that every
// other part is unavailable.
FakeState with_models(std::initializer_list<EmbedderModel> models, bool reranker) {
  FakeState s;
  for (const auto m : models) s.embedders[m];
  if (reranker) s.reranker.emplace();
  return s;
}

// With no embedder loaded, health reports degraded and models_loaded false even though a reranker
// is present. info gives models_loaded as a joined list of labels instead of a boolean, and that
// list is empty when there are no models.
TEST(Dispatch, HealthAndInfo) {
  const FakeState full = FakeState::full();
  const FakeState some = with_models({EmbedderModel::BaseInt8, EmbedderModel::SmallInt8}, false);
  const FakeState none = with_models({}, true);
  // Replies are compared as whole strings, so member order matters; the expected texts list
  // members alphabetically.
  const std::tuple<const FakeState*, std::string, std::string> cases[] = {
      {&full, "health",
       R"({"model_count":4,"models_loaded":true,"reranker_available":true,"status":"ok"})"},
      {&some, "health",
       R"({"model_count":2,"models_loaded":true,"reranker_available":false,"status":"ok"})"},
      {&none, "health",
       R"({"model_count":0,"models_loaded":false,"reranker_available":true,"status":"degraded"})"},
      {&full, "info",
       R"({"model_count":4,"models_loaded":"Q1, Q2, Q3, Q4","reranker_available":true,"service":"tavo_embedderd","version":"0.5.0"})"},
      {&some, "info",
       R"({"model_count":2,"models_loaded":"Q1, Q3","reranker_available":false,"service":"tavo_embedderd","version":"0.5.0"})"},
      {&none, "info",
       R"({"model_count":0,"models_loaded":"","reranker_available":true,"service":"tavo_embedderd","version":"0.5.0"})"},
  };
  for (const auto& [state, method, result] : cases) {
    // Params are not read by either method.
    EXPECT_EQ(reply_to(*state, call(method, R"("anything")")),
              R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}")
        << method;
  }
}

// Each id, whatever its JSON type, comes back byte for byte in both result and error replies.
TEST(Dispatch, IdComesBackUnchangedAndUnknownMethods) {
  const FakeState state = FakeState::full();
  for (const char* id :
       {R"("abc")", "-7", "1.5", "null", R"({"a":[1,{"b":null}]})", "[]", "true"}) {
    EXPECT_THAT(
        reply_to(state, call("health", "null", id)),
        ::testing::StartsWith(std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":)"));
    // Method names must match exactly: a change of case, an empty name or a trailing space gives
    // -32601, with the name echoed in the message.
    for (const char* method : {"Embed", "INFO", "", "health "}) {
      EXPECT_EQ(reply_to(state, call(method, "null", id)),
                error_reply(-32601, fmt::format(R"("Method not found: {}")", method), id));
    }
  }
}

// Quality 1 picks SmallInt8 with int8 output. Each vector's scale is its largest magnitude, and
// each value is divided by it, times 127, rounded to the nearest integer. For "ab" the fake gives
// {2, -1, 0.1}: scale 2, then 127, -63.5 to -64, and 6.35 to 6. For "abcd" the scale is 4: 127,
// -31.75 to -32, and 3.175 to 3.
TEST(Dispatch, EmbedEncodesVectorsByModel) {
  const FakeState state = FakeState::full();
  EXPECT_EQ(reply_to(state, call("embed", R"({"texts":["ab","abcd"],"quality":1})")),
            R"({"jsonrpc":"2.0","id":1,"result":{"dimensions":384,"embeddings":[)"
            R"({"precision":"int8","scale":2.0,"values":[127,-64,6]},)"
            R"({"precision":"int8","scale":4.0,"values":[127,-32,3]}],)"
            R"("model":"Fast","precision":"int8","quality":1}})");
  // Positional params are [texts, quality]. Quality 2 picks SmallFp32, whose values are written as
  // floats widened to double, so 0.1f appears as 0.10000000149011612.
  EXPECT_EQ(reply_to(state, call("embed", R"([["ab"],2])")),
            R"({"jsonrpc":"2.0","id":1,"result":{"dimensions":384,"embeddings":[)"
            R"({"precision":"fp16","values":[2.0,-1.0,0.10000000149011612]}],)"
            R"("model":"Balanced","precision":"fp16","quality":2}})");
  // Only the first call reached SmallInt8, with both texts in order in one batch.
  EXPECT_EQ(state.embedders.at(EmbedderModel::SmallInt8).calls,
            (std::vector<std::vector<std::string>>{{"ab", "abcd"}}));
}

// Quality 1, 2 and 3 pick Fast, Balanced and Quality; every other accepted value picks Best. An
// unsigned integer up to 2^64-1 is kept modulo 256 and echoed in that form: 257 becomes 1 (Fast),
// while 256 becomes 0 and 2^64-1 becomes 255 (both Best). Anything else is ignored and quality 1
// is used: a larger integer, a negative, a float even when it is integral, a string, a boolean, an
// array or an object.
TEST(Dispatch, EmbedQualityChoosesTheModel) {
  struct Case {
    std::string params;
    EmbedderModel model;
    std::string result_tail;  // "model", "precision" and "quality" members
  };
  // Extra positional elements and unknown object members such as text are ignored, and a missing
  // quality means 1.
  const Case cases[] = {
      {R"({"texts":["a"]})", EmbedderModel::SmallInt8,
       R"("model":"Fast","precision":"int8","quality":1)"},
      {R"({"texts":["a"],"quality":3})", EmbedderModel::BaseInt8,
       R"("model":"Quality","precision":"int8","quality":3)"},
      {R"({"texts":["a"],"quality":4})", EmbedderModel::BaseFp32,
       R"("model":"Best","precision":"fp16","quality":4)"},
      {R"({"texts":["a"],"quality":257})", EmbedderModel::SmallInt8,
       R"("model":"Fast","precision":"int8","quality":1)"},
      {R"({"texts":["a"],"quality":256})", EmbedderModel::BaseFp32,
       R"("model":"Best","precision":"fp16","quality":0)"},
      {R"({"texts":["a"],"quality":9})", EmbedderModel::BaseFp32,
       R"("model":"Best","precision":"fp16","quality":9)"},
      {R"({"texts":["a"],"quality":18446744073709551615})", EmbedderModel::BaseFp32,
       R"("model":"Best","precision":"fp16","quality":255)"},
      {R"({"texts":["a"],"quality":18446744073709551618})", EmbedderModel::SmallInt8,
       R"("model":"Fast","precision":"int8","quality":1)"},
      {R"({"texts":["a"],"quality":2.0})", EmbedderModel::SmallInt8,
       R"("model":"Fast","precision":"int8","quality":1)"},
      {R"({"texts":["a"],"quality":2e0})", EmbedderModel::SmallInt8,
       R"("model":"Fast","precision":"int8","quality":1)"},
      {R"({"texts":["a"],"quality":-1})", EmbedderModel::SmallInt8,
       R"("model":"Fast","precision":"int8","quality":1)"},
      {R"({"texts":["a"],"quality":-9223372036854775808})", EmbedderModel::SmallInt8,
       R"("model":"Fast","precision":"int8","quality":1)"},
      {R"({"texts":["a"],"quality":"2"})", EmbedderModel::SmallInt8,
       R"("model":"Fast","precision":"int8","quality":1)"},
      {R"({"texts":["a"],"quality":true})", EmbedderModel::SmallInt8,
       R"("model":"Fast","precision":"int8","quality":1)"},
      {R"({"texts":["a"],"quality":[2]})", EmbedderModel::SmallInt8,
       R"("model":"Fast","precision":"int8","quality":1)"},
      {R"({"texts":["a"],"quality":{"q":2}})", EmbedderModel::SmallInt8,
       R"("model":"Fast","precision":"int8","quality":1)"},
      {R"([["a"],2,"ignored"])", EmbedderModel::SmallFp32,
       R"("model":"Balanced","precision":"fp16","quality":2)"},
      {R"([["a"]])", EmbedderModel::SmallInt8, R"("model":"Fast","precision":"int8","quality":1)"},
      {R"({"texts":["a"],"quality":3,"text":"x y"})", EmbedderModel::BaseInt8,
       R"("model":"Quality","precision":"int8","quality":3)"},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, so the call counts below belong to this case alone.
    const FakeState state = FakeState::full();
    const std::string reply = reply_to(state, call("embed", c.params));
    EXPECT_THAT(reply, ::testing::EndsWith(c.result_tail + "}}")) << c.params;
    EXPECT_THAT(
        reply, ::testing::HasSubstr(R"({"dimensions":)" +
                                    std::to_string(tavo_embedder_lib::config::dimensions(c.model))))
        << c.params;
    // Exactly the chosen model runs, once, and no other model is touched.
    for (const auto& [model, embedder] : state.embedders) {
      EXPECT_EQ(embedder.calls.size(), model == c.model ? 1u : 0u) << c.params;
    }
  }
}

// Params that are neither an array nor an object are refused, with their raw JSON in the message.
// Texts that are missing, or given under the wrong key, read as null. In positional form the first
// element must itself be the list, so ["a",1] fails on "a".
TEST(Dispatch, EmbedParameterErrors) {
  const FakeState full = FakeState::full();
  const FakeState small_only = with_models({EmbedderModel::SmallInt8}, true);
  const std::tuple<const FakeState*, std::string, int, std::string> cases[] = {
      {&full, R"("x")", -32602, R"(embed expects array or object params, got \"x\")"},
      {&full, "5", -32602, "embed expects array or object params, got 5"},
      {&full, "-2.5e-7", -32602, "embed expects array or object params, got -2.5e-7"},
      {&full, "false", -32602, "embed expects array or object params, got false"},
      {&full, "null", -32602, "Invalid texts: invalid type: null, expected a sequence"},
      {&full, "[]", -32602, "Invalid texts: invalid type: null, expected a sequence"},
      {&full, "{}", -32602, "Invalid texts: invalid type: null, expected a sequence"},
      {&full, R"({"text":"a b"})", -32602,
       "Invalid texts: invalid type: null, expected a sequence"},
      {&full, R"(["a",1])", -32602,
       R"(Invalid texts: invalid type: string \"a\", expected a sequence)"},
      {&full, R"({"texts":{"a":"b"}})", -32602,
       "Invalid texts: invalid type: map, expected a sequence"},
      {&full, R"([["a",5]])", -32602,
       "Invalid texts: invalid type: integer `5`, expected a string"},
      {&full, R"([["a",["b"]]])", -32602,
       "Invalid texts: invalid type: sequence, expected a string"},
      // Availability is checked before the texts are looked at for emptiness.
      {&small_only, R"({"texts":[],"quality":3})", -32001, "Embedder not available for BaseInt8"},
      {&small_only, R"({"texts":["a"],"quality":0})", -32001,
       "Embedder not available for BaseFp32"},
      {&small_only, R"({"texts":["a"],"quality":2})", -32001,
       "Embedder not available for SmallFp32"},
      // Params are checked before availability.
      {&small_only, R"({"texts":[1],"quality":2})", -32602,
       "Invalid texts: invalid type: integer `1`, expected a string"},
  };
  for (const auto& [state, params, code, message] : cases) {
    EXPECT_EQ(reply_to(*state, call("embed", params)), error_reply(code, '"' + message + '"'))
        << params;
  }
  // No case, whether it was an error or not, ran any model in the full state.
  for (const auto& [model, embedder] : full.embedders) EXPECT_TRUE(embedder.calls.empty());
}

// A JSON array of `n` copies of `element`.
std::string json_list(std::size_t n, std::string_view element) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += element;
  }
  return out + ']';
}

// Embed texts and rerank docs share a cap of 2048 items. Exactly 2048 items are answered, and all
// of them reach one model call. Above that, the request is refused with -32602 before any model
// runs. The count is checked before the items' types, yet the rerank query is checked before the
// doc count.
TEST(Dispatch, CallsOverTheCapAreRefusedBeforeAnyModelWork) {
  constexpr std::size_t kCap = 2048;
  static_assert(kMaxEmbedTexts == kCap && kMaxRerankDocs == kCap);
  struct Case {
    std::string method, params;
    std::string message;  // empty: answered, with every item passed on
    std::size_t items;
  };
  const std::string doc = R"({"id":"i","text":"t"})";
  // The cap covers both the named and the positional forms, and both the docs and documents keys.
  const Case cases[] = {
      {"embed", R"({"texts":)" + json_list(kCap, R"("a b")") + "}", "", kCap},
      {"embed", "[" + json_list(kCap, R"("a")") + ",4]", "", kCap},
      {"embed", R"({"texts":)" + json_list(kCap + 1, R"("a b")") + "}",
       "Invalid texts: 2049 texts, at most 2048", 0},
      {"embed", "[" + json_list(5000, R"("a")") + ",4]", "Invalid texts: 5000 texts, at most 2048",
       0},
      // The count is met before any element is read.
      {"embed", R"({"texts":)" + json_list(kCap + 1, "7") + "}",
       "Invalid texts: 2049 texts, at most 2048", 0},
      {"rerank", R"({"query":"q","documents":)" + json_list(kCap, doc) + "}", "", kCap},
      {"rerank", R"(["q",)" + json_list(kCap, R"(["i","t"])") + "]", "", kCap},
      {"rerank", R"({"query":"q","docs":)" + json_list(kCap + 1, doc) + "}",
       "Invalid docs: 2049 documents, at most 2048", 0},
      {"rerank", R"({"query":"q","docs":)" + json_list(5000, "null") + "}",
       "Invalid docs: 5000 documents, at most 2048", 0},
      // The query is still read first.
      {"rerank", R"({"query":1,"docs":)" + json_list(kCap + 1, doc) + "}",
       "Invalid query: invalid type: integer `1`, expected a string", 0},
  };
  for (const auto& c : cases) {
    // Params are cut to 40 characters because the lists run to thousands of items.
    SCOPED_TRACE(c.method + " " + c.params.substr(0, 40) + " " + c.message);
    const FakeState state = FakeState::full();
    const std::string reply = reply_to(state, call(c.method, c.params));
    // runs counts model calls over all embedders and the reranker; passed sums the items those
    // calls received.
    std::size_t passed = 0;
    std::size_t runs = 0;
    for (const auto& [model, embedder] : state.embedders) {
      runs += embedder.calls.size();
      for (const auto& texts : embedder.calls) passed += texts.size();
    }
    runs += state.reranker->calls.size();
    for (const auto& [query, docs] : state.reranker->calls) passed += docs.size();
    if (c.message.empty()) {
      EXPECT_THAT(reply, ::testing::HasSubstr(R"("result":)"));
      EXPECT_EQ(runs, 1u);
      EXPECT_EQ(passed, c.items);
    } else {
      EXPECT_EQ(reply, error_reply(-32602, '"' + c.message + '"'));
      EXPECT_EQ(runs, 0u) << "a model was called";
    }
  }
}

// An empty text list with an available model answers with no embeddings and the chosen model's
// dimensions, without calling the model.
TEST(Dispatch, EmbedEmptyListRunsNoModel) {
  const FakeState state = with_models({EmbedderModel::BaseInt8}, false);
  EXPECT_EQ(
      reply_to(state, call("embed", R"({"texts":[],"quality":3})")),
      R"({"jsonrpc":"2.0","id":1,"result":{"dimensions":768,"embeddings":[],"model":"Quality","precision":"int8","quality":3}})");
  EXPECT_TRUE(state.embedders.at(EmbedderModel::BaseInt8).calls.empty());
}

// In int8 form the scale is the largest magnitude with NaN skipped, but never below
// 1.000000013351432e-10, which is the scale shown for the all-zero and empty vectors. NaN values
// encode as 0, so {NaN, 0.5, -1} gives scale 1 and the values 0, 64 and -127. An infinite
// magnitude gives an infinite scale, written as null, and every value becomes 0. In fp16 form each
// NaN or infinity is written as null.
TEST(Dispatch, EmbedVectorEdgeValues) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  FakeState state = FakeState::full();
  const Vectors vectors = {
      {0.0f, 0.0f}, {kNaN, 0.5f, -1.0f}, {kInf, 1.0f}, {-kInf, 3.0f, kNaN}, {}};
  for (auto& [model, embedder] : state.embedders) {
    // Every model returns the same five vectors whatever the texts, so both qualities encode the
    // same inputs.
    embedder.run = [&](std::span<const std::string_view>) -> std::expected<Vectors, Error> {
      return vectors;
    };
  }
  const std::string texts = R"({"texts":["a","b","c","d","e"],"quality":)";
  EXPECT_EQ(reply_to(state, call("embed", texts + "1}")),
            R"({"jsonrpc":"2.0","id":1,"result":{"dimensions":384,"embeddings":[)"
            R"({"precision":"int8","scale":1.000000013351432e-10,"values":[0,0]},)"
            R"({"precision":"int8","scale":1.0,"values":[0,64,-127]},)"
            R"({"precision":"int8","scale":null,"values":[0,0]},)"
            R"({"precision":"int8","scale":null,"values":[0,0,0]},)"
            R"({"precision":"int8","scale":1.000000013351432e-10,"values":[]}],)"
            R"("model":"Fast","precision":"int8","quality":1}})");
  EXPECT_EQ(reply_to(state, call("embed", texts + "4}")),
            R"({"jsonrpc":"2.0","id":1,"result":{"dimensions":768,"embeddings":[)"
            R"({"precision":"fp16","values":[0.0,0.0]},)"
            R"({"precision":"fp16","values":[null,0.5,-1.0]},)"
            R"({"precision":"fp16","values":[null,1.0]},)"
            R"({"precision":"fp16","values":[null,3.0,null]},)"
            R"({"precision":"fp16","values":[]}],)"
            R"("model":"Best","precision":"fp16","quality":4}})");
}

// When context has been added to an engine error, only the outermost message reaches the client,
// under -32000, and the inner cause is dropped.
TEST(Dispatch, EngineFailuresShowTheOutermostMessage) {
  FakeState state = FakeState::full();
  state.embedders[EmbedderModel::SmallInt8].run = [](auto) -> std::expected<Vectors, Error> {
    return std::unexpected(Error("vocabulary missing").context("Tokenization failed: bad input"));
  };
  state.reranker->run =
      [](const DocPairs&) -> std::expected<std::vector<tavo_embedder_lib::types::Hit>, Error> {
    return std::unexpected(Error("shape [1,3]").context("Failed to extract logits tensor"));
  };
  EXPECT_EQ(reply_to(state, call("embed", R"({"texts":["a"]})", R"("e")")),
            error_reply(-32000, R"("Tokenization failed: bad input")", R"("e")"));
  EXPECT_EQ(reply_to(state, call("rerank", R"({"query":"q","docs":[["a","b"]]})", R"("r")")),
            error_reply(-32000, R"("Failed to extract logits tensor")", R"("r")"));
}

// Docs may mix objects with [id, text] pairs; object members may come in any order, and extra
// members are ignored. The default fake scores by text length, so x, yyy and zz score 1, 3 and 2,
// and the reply orders them b, c, a.
TEST(Dispatch, RerankReadsDocsInEitherForm) {
  const FakeState state = FakeState::full();
  EXPECT_EQ(
      reply_to(
          state,
          call(
              "rerank",
              R"({"query":"q","docs":[{"id":"a","text":"x","extra":1},["b","yyy"],{"text":"zz","id":"c"}]})")),
      R"({"jsonrpc":"2.0","id":1,"result":[{"id":"b","score":3.0},{"id":"c","score":2.0},{"id":"a","score":1.0}]})");
  ASSERT_EQ(state.reranker->calls.size(), 1u);
  EXPECT_EQ(state.reranker->calls[0].first, "q");
  // The reranker receives the docs in request order, as owned id and text pairs.
  EXPECT_EQ(state.reranker->calls[0].second, (DocPairs{{"a", "x"}, {"b", "yyy"}, {"c", "zz"}}));
}

// When top_k is an unsigned integer it cuts the sorted hits, taken modulo 2^32: 4294967297 is
// 2^32+1 and keeps one hit, while 4294967296 is 2^32 and keeps none. A negative, fractional,
// exponent-form or string top_k is ignored and every hit is returned, as is one larger than the
// hit count. Positional params are [query, docs, top_k], and extra elements are ignored.
TEST(Dispatch, RerankTopKAndParamsShapes) {
  const std::string docs = R"([["a","x"],["b","yyy"],["c","zz"]])";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"query":"q","docs":)" + docs + R"(,"top_k":0})", "[]"},
      {R"({"query":"q","docs":)" + docs + R"(,"top_k":1})", R"([{"id":"b","score":3.0}])"},
      {R"({"query":"q","docs":)" + docs + R"(,"top_k":2})",
       R"([{"id":"b","score":3.0},{"id":"c","score":2.0}])"},
      {R"({"query":"q","docs":)" + docs + R"(,"top_k":4294967297})", R"([{"id":"b","score":3.0}])"},
      {R"({"query":"q","docs":)" + docs + R"(,"top_k":4294967296})", "[]"},
      {R"({"query":"q","docs":)" + docs + R"(,"top_k":3})",
       R"([{"id":"b","score":3.0},{"id":"c","score":2.0},{"id":"a","score":1.0}])"},
      {R"({"query":"q","docs":)" + docs + R"(,"top_k":99})",
       R"([{"id":"b","score":3.0},{"id":"c","score":2.0},{"id":"a","score":1.0}])"},
      {R"({"query":"q","docs":)" + docs + R"(,"top_k":-1})",
       R"([{"id":"b","score":3.0},{"id":"c","score":2.0},{"id":"a","score":1.0}])"},
      {R"({"query":"q","docs":)" + docs + R"(,"top_k":1.5})",
       R"([{"id":"b","score":3.0},{"id":"c","score":2.0},{"id":"a","score":1.0}])"},
      {R"({"query":"q","docs":)" + docs + R"(,"top_k":"1"})",
       R"([{"id":"b","score":3.0},{"id":"c","score":2.0},{"id":"a","score":1.0}])"},
      {R"({"query":"q","docs":)" + docs + R"(,"top_k":1e0})",
       R"([{"id":"b","score":3.0},{"id":"c","score":2.0},{"id":"a","score":1.0}])"},
      {R"({"query":"q","documents":)" + docs + R"(,"top_k":1})", R"([{"id":"b","score":3.0}])"},
      {R"(["q",)" + docs + R"(,1,"ignored"])", R"([{"id":"b","score":3.0}])"},
      {R"(["q",[]])", "[]"},
  };
  for (const auto& [params, result] : cases) {
    const FakeState state = FakeState::full();
    EXPECT_EQ(reply_to(state, call("rerank", params)),
              R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}")
        << params;
  }
}

// Hits come back in the order the reranker gave, without re-sorting. Metadata appears only for a
// hit that has some. Scores are floats widened to double, and NaN or infinity is written as null.
// An empty docs list still reaches the reranker.
TEST(Dispatch, RerankHitValues) {
  FakeState state = FakeState::full();
  state.reranker->run =
      [](const DocPairs&) -> std::expected<std::vector<tavo_embedder_lib::types::Hit>, Error> {
    return std::vector<tavo_embedder_lib::types::Hit>{
        {"m", 0.1f, tavo_json::Value{{"k", 1}}},
        {"n", std::numeric_limits<float>::quiet_NaN(), {}},
        {"i", -std::numeric_limits<float>::infinity(), {}}};
  };
  EXPECT_EQ(
      reply_to(state, call("rerank", R"({"query":"q","docs":[]})")),
      R"({"jsonrpc":"2.0","id":1,"result":[{"id":"m","metadata":{"k":1},"score":0.10000000149011612},)"
      R"({"id":"n","score":null},{"id":"i","score":null}]})");
}

// When both docs and documents are given, docs is read even if it is null. A pair with three
// elements fails on length, as does one with fewer than two, but a mistyped element is reported
// before the length. Objects report a missing id before a missing text, yet a mistyped text before
// a missing id. Reranker availability is checked only after the docs are valid.
TEST(Dispatch, RerankParameterErrors) {
  const FakeState full = FakeState::full();
  const FakeState no_reranker = with_models({EmbedderModel::SmallInt8}, false);
  const std::tuple<const FakeState*, std::string, int, std::string> cases[] = {
      {&full, R"("x")", -32602, R"(rerank expects array or object params, got \"x\")"},
      {&full, "7", -32602, "rerank expects array or object params, got 7"},
      {&full, "null", -32602, "Invalid query: invalid type: null, expected a string"},
      {&full, R"({"docs":[]})", -32602, "Invalid query: invalid type: null, expected a string"},
      {&full, R"([5,[]])", -32602, "Invalid query: invalid type: integer `5`, expected a string"},
      {&full, R"({"query":"q"})", -32602, "Invalid docs: invalid type: null, expected a sequence"},
      {&full, R"({"query":"q","docs":null,"documents":[["a","b"]]})", -32602,
       "Invalid docs: invalid type: null, expected a sequence"},
      {&full, R"({"query":"q","docs":{"id":"a","text":"b"}})", -32602,
       "Invalid docs: invalid type: map, expected a sequence"},
      {&full, R"({"query":"q","docs":[["a","b","c"]]})", -32602,
       "Invalid docs: invalid length 3, expected fewer elements in array"},
      {&full, R"({"query":"q","docs":[["a"]]})", -32602,
       "Invalid docs: invalid length 1, expected struct RerankDoc with 2 elements"},
      {&full, R"({"query":"q","docs":[[]]})", -32602,
       "Invalid docs: invalid length 0, expected struct RerankDoc with 2 elements"},
      {&full, R"({"query":"q","docs":[["a",1,"c"]]})", -32602,
       "Invalid docs: invalid type: integer `1`, expected a string"},
      {&full, R"({"query":"q","docs":["a"]})", -32602,
       R"(Invalid docs: invalid type: string \"a\", expected struct RerankDoc)"},
      {&full, R"({"query":"q","docs":[null]})", -32602,
       "Invalid docs: invalid type: null, expected struct RerankDoc"},
      {&full, R"({"query":"q","docs":[{"text":"t"}]})", -32602, "Invalid docs: missing field `id`"},
      {&full, R"({"query":"q","docs":[{}]})", -32602, "Invalid docs: missing field `id`"},
      {&full, R"({"query":"q","docs":[{"id":"i"}]})", -32602, "Invalid docs: missing field `text`"},
      {&full, R"({"query":"q","docs":[{"text":5}]})", -32602,
       "Invalid docs: invalid type: integer `5`, expected a string"},
      {&full, R"({"query":"q","docs":[{"text":true,"id":false}]})", -32602,
       "Invalid docs: invalid type: boolean `false`, expected a string"},
      {&full, R"({"query":"q","docs":[["a","b"],{"id":"c"}]})", -32602,
       "Invalid docs: missing field `text`"},
      {&no_reranker, R"({"query":"q","docs":[]})", -32001, "Reranker not available"},
      {&no_reranker, R"({"query":"q","docs":[1]})", -32602,
       "Invalid docs: invalid type: integer `1`, expected struct RerankDoc"},
  };
  for (const auto& [state, params, code, message] : cases) {
    EXPECT_EQ(reply_to(*state, call("rerank", params)), error_reply(code, '"' + message + '"'))
        << params;
  }
  // None of these cases reached the full state's reranker.
  EXPECT_TRUE(full.reranker->calls.empty());
}

// Whatever stop pointer the caller gives, null or not, is passed unchanged to the one model call
// each method makes. Quality 4 routes embed to BaseFp32.
TEST(Dispatch, TheStopGoesToTheModelCallAsGiven) {
  tavo_embedder_lib::ml::RunStop stop;
  const std::pair<std::string, std::string> calls[] = {
      {"embed", R"({"texts":["a"],"quality":4})"},
      {"rerank", R"({"query":"q","docs":[["a","b"]]})"},
  };
  for (const auto* given : {static_cast<const tavo_embedder_lib::ml::RunStop*>(nullptr),
                            static_cast<const tavo_embedder_lib::ml::RunStop*>(&stop)}) {
    const FakeState state = FakeState::full();
    for (const auto& [method, params] : calls) {
      EXPECT_THAT(reply_to(state, call(method, params), given), ::testing::HasSubstr("result"));
    }
    EXPECT_EQ(state.embedders.at(EmbedderModel::BaseFp32).stops,
              std::vector<const tavo_embedder_lib::ml::RunStop*>{given});
    EXPECT_EQ(state.reranker->stops, std::vector<const tavo_embedder_lib::ml::RunStop*>{given});
  }
}

// Loads real models from the test model directory, with ORT_DYLIB_PATH first set to the ONNX
// Runtime library, and goes through dispatch with a shared state instead of answer with fakes.
TEST(Dispatch, AStoppedModelCallIsAnEngineFailure) {
  ::setenv("ORT_DYLIB_PATH", TAVO_ORT_RUNTIME, 1);
  namespace config = tavo_embedder_lib::config;
  const std::string dir = TAVO_TEST_MODELS_DIR;
  auto state = std::make_shared<EmbedderdState>();
  const EmbedderModel model = EmbedderModel::SmallInt8;
  auto e = tavo_embedder_lib::ml::embedder::OnnxEmbedder::create(config::model_path(dir, model),
                                                                 config::tokenizer_path(dir, model),
                                                                 config::max_length(model));
  ASSERT_TRUE(e) << e.error().message();
  state->embedders.emplace(model, std::move(*e));
  auto r = tavo_embedder_lib::ml::reranker::OnnxReranker::create(
      config::reranker_model_path(dir), config::reranker_tokenizer_path(dir));
  ASSERT_TRUE(r) << r.error().message();
  state->reranker.emplace(std::move(*r));

  tavo_embedder_lib::ml::RunStop stop;
  // The stop is requested before any call, so every model call finds it already set.
  stop.request();
  const auto reply = [&](std::string_view method, std::string_view params,
                         const tavo_embedder_lib::ml::RunStop* with) {
    auto request = tavo_embedder_lib::rpc::read_request(call(method, params));
    EXPECT_TRUE(request);
    return tavo_embedder_lib::rpc::write_response(dispatch(state, std::move(*request), with));
  };
  const std::pair<std::string, std::string> calls[] = {
      {"embed", R"({"texts":["hello world","the quick brown fox"],"quality":1})"},
      {"rerank", R"({"query":"quick fox","docs":[["a","the quick brown fox"],["b","lazy dog"]]})"},
  };
  for (const auto& [method, params] : calls) {
    // A stopped run answers -32000 with a fixed message. The same call without the stop then
    // succeeds, so the models remain usable after a stopped run.
    EXPECT_EQ(reply(method, params, &stop),
              error_reply(-32000, R"("call stopped before it finished")"))
        << method;
    EXPECT_THAT(reply(method, params, nullptr), ::testing::HasSubstr(R"("result":)")) << method;
  }
  // Methods that run no model answer as ever.
  EXPECT_THAT(reply("health", "null", &stop), ::testing::HasSubstr(R"("status":"ok")"));
}

}  // namespace
}  // namespace tavo_embedderd::dispatch
