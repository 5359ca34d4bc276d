// After a very long text, a thread keeps no more of the encode's buffers than after a short one.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <string>

#include "test_data.h"
#include "tokenizers/tokenizer.h"

namespace {

using tokenizers::testing::read_file;
using tokenizers::testing::shared_fixture;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The allocator's bytes in use, in its arenas and in blocks mapped on their own.
std::size_t bytes_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// About `bytes` of words, some of them long and some punctuation, so that every stage splits
// and rewrites.
std::string long_text(std::size_t bytes) {
  static constexpr const char* kWords[] = {"Retrieval", "of", "the", "daemon's", "vectors,", "Models;",
                                           "quality", "search-index", "query", "documents.", "ranking",
                                           "tokenization", "text", "naïve", "café"};
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += kWords[(i * 5 + i / 7) % std::size(kWords)];
    text += ' ';
  }
  return text;
}

class KeptBuffers : public ::testing::TestWithParam<const char*> {};

// WordPiece, byte-level BPE and Unigram pipelines, each with its normalizer and pre-tokenizer.
TEST_P(KeptBuffers, AFourMegabyteTextLeavesNoBuffersOfItsSizeOnTheThread) {
  const auto def = shared_fixture(std::string("tokenizers/") + GetParam());
  if (!def) GTEST_SKIP() << "shared fixtures not found";
  auto tok = tokenizers::Tokenizer::from_json(nlohmann::json::parse(read_file(*def)));
  ASSERT_TRUE(tok) << tok.error();
  ASSERT_TRUE(tok->encode("warm up, with a few words."));  // this thread's buffers for a short text
  const std::size_t before = bytes_in_use();
  if (before == 0) GTEST_SKIP() << "this allocator does not report its bytes in use";
  {
    auto e = tok->encode(long_text(4 * kMiB));
    ASSERT_TRUE(e) << e.error();
    EXPECT_GT(e->ids.size(), 100'000u);
  }
  const std::size_t after = bytes_in_use();
  EXPECT_LT(after, before + kMiB) << "held after the long text: " << (after - before) / 1024 << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Pipelines, KeptBuffers,
                         ::testing::Values("bge-small-en-v1.5.json", "bytelevel-bpe-nfkc.json", "xlmr-style-en1k.json"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return tokenizers::testing::param_name(info.param);
                         });

}  // namespace
