#include "tokenizers/models/unigram/piece_trie.h"

#include <algorithm>
#include <array>

namespace tokenizers::models::unigram {
namespace {

struct Range {
  std::uint32_t node;
  std::size_t begin;
  std::size_t end;
  std::size_t depth;
};

}  // namespace

PieceTrie PieceTrie::build(const std::vector<std::pair<std::string_view, std::uint32_t>>& pieces) {
  // Sorted by bytes, later duplicates after earlier ones; then one entry per piece, the last.
  std::vector<std::pair<std::string_view, std::uint32_t>> sorted = pieces;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string_view, std::uint32_t>> unique;
  unique.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1].first == sorted[i].first) continue;
    unique.push_back(sorted[i]);
  }

  PieceTrie trie;
  std::vector<Slot>& slots = trie.slots_;
  // next_free[i]: a lower bound on the first free slot at or after i (exact after find_free).
  std::vector<std::uint32_t> next_free;
  const auto grow_to = [&](std::size_t size) {
    if (slots.size() >= size) return;
    const std::size_t old = slots.size();
    slots.resize(std::max(size, old * 3 / 2));
    next_free.resize(slots.size());
    for (std::size_t i = old; i < slots.size(); ++i) next_free[i] = static_cast<std::uint32_t>(i);
  };
  grow_to(std::max<std::size_t>(1024, unique.size() * 2));
  const auto find_free = [&](std::size_t from) {
    grow_to(from + 1);
    std::size_t i = from;
    while (next_free[i] != i) {
      const std::size_t up = next_free[i];
      grow_to(up + 1);
      next_free[i] = next_free[up];  // path halving
      i = up;
    }
    return i;
  };
  const auto occupy = [&](std::size_t i, std::int32_t parent) {
    slots[i].parent = parent;
    next_free[i] = static_cast<std::uint32_t>(i + 1);
    grow_to(i + 2);
  };
  occupy(0, -2);  // the root

  // Ranges of `unique` that share the path to a node, processed without recursion so that a
  // very long piece cannot exhaust the stack.
  std::vector<Range> todo{{0, 0, unique.size(), 0}};
  std::array<unsigned char, 256> labels{};
  std::array<std::size_t, 257> bounds{};
  while (!todo.empty()) {
    Range r = todo.back();
    todo.pop_back();
    if (r.begin < r.end && unique[r.begin].first.size() == r.depth) {
      slots[r.node].id = static_cast<std::int32_t>(unique[r.begin].second);
      ++r.begin;
    }
    if (r.begin == r.end) continue;

    std::size_t count = 0;
    for (std::size_t i = r.begin; i < r.end; ++i) {
      const auto c = static_cast<unsigned char>(unique[i].first[r.depth]);
      if (count == 0 || labels[count - 1] != c) {
        labels[count] = c;
        bounds[count] = i;
        ++count;
      }
    }
    bounds[count] = r.end;

    // The lowest base whose child slots are all free: the first label goes to a free slot, the
    // others are checked there.
    std::size_t base = 0;
    for (std::size_t pos = find_free(labels[0] + 1u);; pos = find_free(pos + 1)) {
      base = pos - labels[0];
      grow_to(base + 257);
      bool fits = true;
      for (std::size_t k = 1; k < count && fits; ++k) fits = slots[base + labels[k]].parent == -1;
      if (fits) break;
    }
    slots[r.node].base = static_cast<std::uint32_t>(base);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t child = base + labels[k];
      occupy(child, static_cast<std::int32_t>(r.node));
      todo.push_back({static_cast<std::uint32_t>(child), bounds[k], bounds[k + 1], r.depth + 1});
    }
  }

  std::size_t used = slots.size();
  while (used > 1 && slots[used - 1].parent == -1) --used;
  slots.resize(used);
  slots.shrink_to_fit();
  return trie;
}

std::optional<std::uint32_t> PieceTrie::find(std::string_view piece) const {
  std::uint32_t node = 0;
  for (const char ch : piece) {
    const std::size_t next =
        static_cast<std::size_t>(slots_[node].base) + static_cast<unsigned char>(ch);
    if (next >= slots_.size() || slots_[next].parent != static_cast<std::int32_t>(node)) {
      return std::nullopt;
    }
    node = static_cast<std::uint32_t>(next);
  }
  if (slots_[node].id < 0) return std::nullopt;
  return static_cast<std::uint32_t>(slots_[node].id);
}

}  // namespace tokenizers::models::unigram
