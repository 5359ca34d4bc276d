/*
 * Reads truncation settings from JSON and applies them to one sequence or a pair. from_json
 * requires max_length, defaults stride to 0, strategy to LongestFirst and direction to Right, and
 * refuses unknown names. apply decides how many tokens each sequence keeps, and cut shortens ids,
 * type ids and attention mask together from the chosen end.
 */
#include "tokenizers/truncation.h"

#include <algorithm>

#include "tokenizers/json_fields.h"

namespace tokenizers {

std::expected<std::optional<Truncation>, std::string> Truncation::from_json(
    const tavo_json::Value& v) {
  // Null means no truncation at all, not an error.
  if (v.is_null()) return std::optional<Truncation>{};
  if (!v.is_object()) return std::unexpected(std::string("field `truncation` must be an object"));
  Fields f(v, "truncation");
  Truncation t;
  // max_length has no default, so a definition without it fails with the field's error.
  auto max = f.uint("max_length");
  if (!max) return std::unexpected(max.error());
  t.max_length = *max;
  auto stride = f.uint_or("stride", 0);
  if (!stride) return std::unexpected(stride.error());
  t.stride = *stride;
  auto strategy = f.string_or("strategy", "LongestFirst");
  if (!strategy) return std::unexpected(strategy.error());
  if (*strategy == "LongestFirst") {
    t.strategy = Strategy::LongestFirst;
  } else if (*strategy == "OnlyFirst") {
    t.strategy = Strategy::OnlyFirst;
  } else if (*strategy == "OnlySecond") {
    t.strategy = Strategy::OnlySecond;
  } else {
    return std::unexpected("truncation: unknown strategy `" + std::string(*strategy) +
                           "`, expected `LongestFirst`, `OnlyFirst` or `OnlySecond`");
  }
  auto direction = f.string_or("direction", "Right");
  if (!direction) return std::unexpected(direction.error());
  if (*direction == "Right") {
    t.direction = Direction::Right;
  } else if (*direction == "Left") {
    t.direction = Direction::Left;
  } else {
    return std::unexpected("truncation: unknown direction `" + std::string(*direction) +
                           "`, expected `Right` or `Left`");
  }
  return std::optional<Truncation>(t);
}

namespace {

std::expected<void, std::string> cut(Encoding& e, std::size_t length, std::size_t stride,
                                     Truncation::Direction direction) {
  // A sequence already within the length is left untouched, and its stride is not checked.
  if (length >= e.size()) return {};
  // The stride is validated only when a cut happens: length 4 with stride 4 fails, length 4 with
  // stride 3 passes.
  if (length > 0 && stride >= length) {
    return std::unexpected("truncation stride " + std::to_string(stride) +
                           " must be less than the truncated length " + std::to_string(length));
  }
  auto keep = [&](std::vector<std::uint32_t>& v) {
    if (direction == Truncation::Direction::Right) {
      v.resize(length);
    } else {
      // Cutting on the left keeps the last tokens: a size 10 sequence cut to 4 loses its first 6.
      v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(length));
    }
  };
  keep(e.ids);
  keep(e.type_ids);
  keep(e.attention_mask);
  return {};
}

}  // namespace

std::expected<void, std::string> Truncation::apply(Encoding& first, Encoding* second,
                                                   std::size_t budget) const {
  // A zero budget empties both sequences instead of cutting them.
  if (budget == 0) {
    first = Encoding{};
    if (second != nullptr) *second = Encoding{};
    return {};
  }
  const std::size_t total = first.size() + (second != nullptr ? second->size() : 0);
  if (total <= budget) return {};
  const std::size_t to_remove = total - budget;
  if (strategy == Strategy::LongestFirst) {
    // A single sequence keeps exactly budget tokens, since total minus to_remove equals budget.
    if (second == nullptr) return cut(first, total - to_remove, stride, direction);
    std::size_t n1 = first.size();
    std::size_t n2 = second->size();
    // n1 becomes the shorter length, n2 the longer. First 3 and second 10 with budget 8: n2 =
    // max(3, 5) = 5, keeping 3 and 5. First 10 and second 12 with budget 8: n2 = 10, the sum 20
    // exceeds 8, so each gets 4; budget 9 gives 4 and 5, the extra token going to the longer one.
    // First 10 and second 3 with budget 8 swaps, giving 5 and 3.
    const bool swap = n1 > n2;
    if (swap) std::swap(n1, n2);
    n2 = n1 > budget ? n1 : std::max(n1, budget - n1);
    if (n1 + n2 > budget) {
      n1 = budget / 2;
      n2 = n1 + budget % 2;
    }
    if (swap) std::swap(n1, n2);
    if (auto r = cut(first, n1, stride, direction); !r) return r;
    return cut(*second, n2, stride, direction);
  }
  Encoding* target = strategy == Strategy::OnlyFirst ? &first : second;
  // OnlySecond on a single sequence has no target and fails.
  if (target == nullptr) {
    return std::unexpected(std::string("truncation error: second sequence not provided"));
  }
  // The target must keep at least one token: size 5 with 5 tokens to remove fails rather than
  // emptying it.
  if (target->size() <= to_remove) {
    return std::unexpected(std::string(
        "truncation error: sequence to truncate too short to respect the provided max_length"));
  }
  return cut(*target, target->size() - to_remove, stride, direction);
}

}  // namespace tokenizers
