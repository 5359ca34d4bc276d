/*
 * Checks OnnxReranker on probe models that score each document by its pair's token count, and on
 * cross-encoder models. The tests cover where scores are read from, how flattened output values
 * map to documents, stable sorting, split runs and the session lock. Because a pair is encoded as
 * [CLS] query [SEP] document [SEP], the expected order for the count probes can be read directly
 * from kDocs.
 */
#include "embedder_lib/ml/reranker.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embedder_lib/ml/reranker_impl.h"
#include "embedder_lib/ml/run_split.h"
#include "engine_models.h"

namespace tavo_embedder_lib::ml::reranker {
namespace {

using ::testing::HasSubstr;
using testing_models::kDir;
using testing_models::kWordPiece;
using testing_models::probe;
using Docs = std::vector<std::pair<std::string_view, std::string_view>>;
using Scored = std::vector<std::pair<std::string, float>>;

class RerankerTest : public testing_models::RuntimeTest {};

// Like the embedder's load, this records the error's message and throws so that a failed reranker
// is never moved out.
OnnxReranker load(const std::string& model, const std::string& tokenizer = kWordPiece) {
  auto r = OnnxReranker::create(model, tokenizer);
  EXPECT_TRUE(r) << model << ": " << (r ? "" : r.error().message());
  if (!r) throw std::runtime_error("reranker did not load");
  return std::move(*r);
}

// Also checks that reranking never attaches metadata to a hit.
Scored scored(const std::vector<types::Hit>& hits) {
  Scored out;
  for (const auto& h : hits) {
    EXPECT_FALSE(h.metadata.has_value());
    out.emplace_back(h.id, h.score);
  }
  return out;
}

// A pair is [CLS] query [SEP] document [SEP]: 4 tokens around the one-token query "hello".
const Docs kDocs = {{"a", "the quick"},          // 6
                    {"b", "fox"},                // 5
                    {"c", "the quick brown"},    // 7
                    {"d", ""},                   // 4
                    {"e", "lazy dog"}};          // 6

TEST_F(RerankerTest, ScoresFromLogitsElseTheFirstFloatOutputSortedStably) {
  // c has 7 tokens; a and e tie at 6 and keep their input order, so a stays ahead of e.
  const Scored by_count = {{"c", 7}, {"a", 6}, {"e", 6}, {"b", 5}, {"d", 4}};
  for (const char* name : {"rerank-count", "rerank-first", "rerank-int-logits"}) {
    SCOPED_TRACE(name);
    const OnnxReranker r = load(probe(name));
    // 512 is the reranker's cap when none is given.
    EXPECT_EQ(r.impl().max_length, 512u);
    auto hits = r.rerank("hello", kDocs);
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(scored(*hits), by_count);
  }
}

TEST_F(RerankerTest, FlattenedScoresGoToTheDocumentsInOrder) {
  // [pairs, 2] of (count, -count): document i takes the i-th value in row-major order.
  const OnnxReranker two = load(probe("rerank-pairs2"));
  // The rows (6, -6), (5, -5), (7, -7) flatten to 6, -6, 5, -5, 7, -7. Document i takes the i-th
  // value, so a gets 6, b gets -6 and c gets 5.
  auto hits = two.rerank("hello", Docs(kDocs.begin(), kDocs.begin() + 3));
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(scored(*hits), (Scored{{"a", 6}, {"c", 5}, {"b", -6}}));

  // One value for five documents: only the first document gets a hit.
  const OnnxReranker fewer = load(probe("rerank-fewer"));
  auto one = fewer.rerank("hello", kDocs);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(scored(*one), (Scored{{"a", 6}}));
}

TEST_F(RerankerTest, EmptyAndSingleDocumentLists) {
  const OnnxReranker r = load(probe("rerank-count"));
  {
    // No documents: nothing is run, so the call does not even wait for the lock.
    std::lock_guard held(r.impl().session_mutex);
    auto none = r.rerank("hello", Docs{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  auto one = r.rerank("hello", Docs{{"only", ""}});
  ASSERT_TRUE(one);
  // An empty document still makes a pair of 4 tokens.
  EXPECT_EQ(scored(*one), (Scored{{"only", 4}}));
}

TEST_F(RerankerTest, NoFloatOutputIsItsOwnErrorAndTheModelStaysUsable) {
  const OnnxReranker r = load(probe("rerank-int-only"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto hits = r.rerank("hello", kDocs);
    ASSERT_FALSE(hits);
    // The same error on a second attempt shows the failure did not leave the model unusable.
    EXPECT_EQ(hits.error().message(), "Could not extract output tensor from reranker");
  }
}

TEST_F(RerankerTest, CrossEncodersGiveTheirRawOutputs) {
  struct Case {
    const char* file;
    std::size_t labels;
  };
  for (const Case c : {Case{"bge-reranker-base/model.onnx", 1},
                       Case{"variants/reranker-logits2.onnx", 2}}) {
    SCOPED_TRACE(c.file);
    const OnnxReranker r = load(kDir + "/" + c.file);
    auto hits = r.rerank("quick fox", kDocs);
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_EQ(hits->size(), kDocs.size());
    for (std::size_t i = 1; i < hits->size(); ++i) {
      EXPECT_GE(hits->at(i - 1).score, hits->at(i).score);
    }
    // Scoring one document alone gives its score in the batch (the first value of its row).
    auto alone = r.rerank("quick fox", Docs{kDocs[2]});
    ASSERT_TRUE(alone);
    const auto in_batch = std::find_if(hits->begin(), hits->end(), [](auto& h) { return h.id == "c"; });
    // With two labels, the flattened values do not line up one row per document, as the pairs2
    // case shows, so only the one-label model is compared.
    if (c.labels == 1) {
      EXPECT_NEAR(alone->at(0).score, in_batch->score, 1e-4);
    }
  }
}

TEST_F(RerankerTest, SplitCallsGatherScoresInInputOrderBeforeSorting) {
  // One document per run: a and e tie in different runs and still keep their input order.
  const OnnxReranker count = load(probe("rerank-count"));
  // Budget 1 gives one document per run. Budget 14 fits a and b at 2 × 6 = 12 and then splits.
  // Ties such as a and e keep input order in every case, because scores are gathered in input
  // order before the sort.
  for (const std::size_t budget : {std::size_t{1}, std::size_t{14}, kTokenBudget}) {
    auto hits = rerank_in_runs(count, "hello", kDocs, budget);
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(scored(*hits), (Scored{{"c", 7}, {"a", 6}, {"e", 6}, {"b", 5}, {"d", 4}}))
        << "budget " << budget;
  }

  // The cross-encoder: split scores are those of each document alone, in the one-run order.
  const OnnxReranker r = load(kDir + "/bge-reranker-base/model.onnx");
  auto one_run = rerank_in_runs(r, "quick fox", kDocs, std::numeric_limits<std::size_t>::max());
  auto split = rerank_in_runs(r, "quick fox", kDocs, 14);
  ASSERT_TRUE(one_run && split);
  ASSERT_EQ(split->size(), kDocs.size());
  for (std::size_t i = 0; i < kDocs.size(); ++i) {
    // The rank order must match the single run's, not just the scores.
    EXPECT_EQ(split->at(i).id, one_run->at(i).id) << "rank " << i;
    EXPECT_NEAR(split->at(i).score, one_run->at(i).score, 1e-4) << "rank " << i;
    const auto doc = std::find_if(kDocs.begin(), kDocs.end(),
                                  [&](const auto& d) { return d.first == split->at(i).id; });
    auto alone = r.rerank("quick fox", Docs{*doc});
    ASSERT_TRUE(alone);
    EXPECT_NEAR(split->at(i).score, alone->at(0).score, 1e-4) << split->at(i).id;
  }
}

TEST_F(RerankerTest, LoadFailuresAndTheFilesOfAModelsDirectory) {
  const std::string missing = kDir + "/none/model.onnx";
  auto no_model = OnnxReranker::create(missing, kWordPiece);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().message(), "Failed to load ONNX model from " + missing);
  auto no_tokenizer = OnnxReranker::create(probe("rerank-count"), kDir + "/none/tokenizer.json");
  ASSERT_FALSE(no_tokenizer);
  EXPECT_EQ(no_tokenizer.error().message(),
            "Failed to load tokenizer from " + kDir + "/none/tokenizer.json");
}

TEST_F(RerankerTest, CallsWaitForTheRerankerLockOnly) {
  const OnnxReranker r = load(probe("rerank-count"));
  const OnnxReranker other = load(probe("rerank-first"));
  std::unique_lock held(r.impl().session_mutex);
  auto waiting = std::async(std::launch::async, [&] { return r.rerank("hello", kDocs); });
  auto free_one = other.rerank("hello", kDocs);
  ASSERT_TRUE(free_one);
  // Only r's own lock blocks its call; the other reranker has already answered.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  held.unlock();
  auto got = waiting.get();
  ASSERT_TRUE(got);
  // rerank-count and rerank-first give the same scores for these documents, so the results must
  // match once r is unlocked.
  EXPECT_EQ(scored(*got), scored(*free_one));
}

}  // namespace
}  // namespace tavo_embedder_lib::ml::reranker
