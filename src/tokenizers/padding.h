#pragma once
// Padding as a definition declares it: to the longest encoding of a batch or to a fixed length,
// rounded up to a multiple, on the right or the left.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "json/value.h"
#include "tokenizers/encoding.h"

namespace tokenizers {

struct Padding {
  std::optional<std::size_t> fixed;  // nullopt: the batch's longest encoding
  bool left = false;
  std::size_t multiple = 0;  // 0: none
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;

  static std::expected<std::optional<Padding>, std::string> from_json(const tavo_json::Value& v);
  void apply(std::span<Encoding> encodings) const;
};

}  // namespace tokenizers
