#pragma once
// Truncation as a definition declares it: a token budget shared by a pair's sequences by
// strategy, cut on the right or the left.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "json/value.h"
#include "tokenizers/encoding.h"

namespace tokenizers {

struct Truncation {
  enum class Strategy { LongestFirst, OnlyFirst, OnlySecond };
  enum class Direction { Right, Left };
  std::size_t max_length = 512;
  Strategy strategy = Strategy::LongestFirst;
  std::size_t stride = 0;
  Direction direction = Direction::Right;

  // A null value gives nullopt.
  static std::expected<std::optional<Truncation>, std::string> from_json(const tavo_json::Value& v);

  // Cuts the sequence (and the pair's second sequence) to max_length tokens together.
  std::expected<void, std::string> apply(Encoding& first, Encoding* second,
                                         std::size_t max_length) const;
};

}  // namespace tokenizers
