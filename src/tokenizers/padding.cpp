/*
 * Parses the padding definition from JSON, where null means no padding, and pads a batch of
 * encodings. apply picks the target length, fixed or the batch's longest, rounds it up to a
 * multiple, and inserts pad ids, pad type ids and zero attention-mask entries on one side of every
 * shorter encoding.
 */
#include "tokenizers/padding.h"

#include <algorithm>

#include "tokenizers/json_fields.h"

namespace tokenizers {

std::expected<std::optional<Padding>, std::string> Padding::from_json(const tavo_json::Value& v) {
  if (v.is_null()) return std::optional<Padding>{};
  if (!v.is_object()) return std::unexpected(std::string("field `padding` must be an object"));
  Fields f(v, "padding");
  Padding p;
  const auto* strategy = f.find_non_null("strategy");
  // A missing or null strategy is treated as BatchLongest.
  if (strategy == nullptr || (strategy->is_string() && *strategy == "BatchLongest")) {
    p.fixed.reset();
  } else if (strategy->is_object() && strategy->size() == 1 && strategy->contains("Fixed") &&
             (*strategy)["Fixed"].is_number_unsigned()) {
    p.fixed = (*strategy)["Fixed"].get<std::uint64_t>();
  } else {
    return std::unexpected("padding: unknown strategy " + strategy->dump() +
                           ", expected \"BatchLongest\" or {\"Fixed\": length}");
  }
  auto direction = f.string_or("direction", "Right");
  if (!direction) return std::unexpected(direction.error());
  if (*direction != "Right" && *direction != "Left") {
    return std::unexpected("padding: unknown direction `" + std::string(*direction) +
                           "`, expected `Right` or `Left`");
  }
  p.left = *direction == "Left";
  auto multiple = f.uint_or("pad_to_multiple_of", 0);
  if (!multiple) return std::unexpected(multiple.error());
  p.multiple = *multiple;
  auto id = f.uint_or("pad_id", 0);
  // Ids must fit in 32 bits; a larger or mistyped value is reported as the field's wrong type.
  if (!id || *id > 0xFFFFFFFFull) return std::unexpected(f.wrong_type("pad_id", "a token id"));
  p.pad_id = static_cast<std::uint32_t>(*id);
  auto type_id = f.uint_or("pad_type_id", 0);
  if (!type_id || *type_id > 0xFFFFFFFFull) {
    return std::unexpected(f.wrong_type("pad_type_id", "a type id"));
  }
  p.pad_type_id = static_cast<std::uint32_t>(*type_id);
  auto token = f.string_or("pad_token", "[PAD]");
  if (!token) return std::unexpected(token.error());
  return std::optional<Padding>(p);
}

void Padding::apply(std::span<Encoding> encodings) const {
  if (encodings.empty()) return;
  std::size_t length = 0;
  if (fixed) {
    length = *fixed;
  } else {
    for (const Encoding& e : encodings) length = std::max(length, e.size());
  }
  // E.g. a longest length of 10 with multiple 8: 10 % 8 is 2, so the length becomes 16; a length
  // already on a multiple stays as it is.
  if (multiple > 0 && length % multiple != 0) length += multiple - length % multiple;
  for (Encoding& e : encodings) {
    // Encodings at or past the length, even a fixed one, are left as they are and never truncated.
    if (e.size() >= length) continue;
    const std::size_t n = length - e.size();
    auto pad = [&](std::vector<std::uint32_t>& v, std::uint32_t value) {
      // Left padding inserts at the front, so the real tokens end up at the end.
      v.insert(left ? v.begin() : v.end(), n, value);
    };
    pad(e.ids, pad_id);
    pad(e.type_ids, pad_type_id);
    pad(e.attention_mask, 0);
  }
}

}  // namespace tokenizers
