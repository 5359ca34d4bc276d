#pragma once
// Byte-pair encoding: a word starts as its characters (with the continuing prefix on all but the
// first and the end-of-word suffix on the last), unknown ones becoming byte tokens or the
// unknown token; then the lowest-ranked merge applies, leftmost first, until none applies.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "tokenizers/vocab.h"

namespace tokenizers::models {

class Bpe {
 public:
  static std::expected<Bpe, std::string> from_json(const tavo_json::Value& v);

  void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const {
    return vocab_.find(token);
  }
  std::size_t vocab_size() const { return vocab_.size(); }

 private:
  struct Merge {
    std::uint64_t pair = kNoPair;  // left id << 32 | right id
    std::uint32_t rank = 0;
    std::uint32_t id = 0;
  };
  static constexpr std::uint64_t kNoPair = ~std::uint64_t{0};
  const Merge* find_merge(std::uint32_t left, std::uint32_t right) const;
  void add_merge(std::uint32_t left, std::uint32_t right, std::uint32_t rank, std::uint32_t id);

  Vocab vocab_;
  std::vector<Merge> merges_;  // open addressing on the pair
  std::size_t merge_mask_ = 0;
  std::optional<std::uint32_t> unk_id_;
  std::string prefix_;
  std::string suffix_;
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
  // The ids of the byte tokens <0x00> to <0xFF>, kNoByte where the vocabulary lacks one.
  static constexpr std::uint32_t kNoByte = 0xFFFFFFFFu;
  std::uint32_t byte_ids_[256] = {};
};

}  // namespace tokenizers::models
