#pragma once
// A double-array trie from piece bytes to vocabulary ids. Lookups walk one array slot per byte,
// with no allocation and no hashing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizers::models::unigram {

class PieceTrie {
 public:
  // `pieces`: (bytes, id) pairs; for a piece listed twice the later pair wins. The views need
  // only live for the call.
  static PieceTrie build(const std::vector<std::pair<std::string_view, std::uint32_t>>& pieces);

  // Calls `found(length, id)` for each piece that starts `text` at `begin`, shortest first.
  // The empty piece is never reported.
  template <typename Found>
  void for_each_prefix(std::string_view text, std::size_t begin, Found&& found) const {
    std::uint32_t node = 0;
    for (std::size_t i = begin; i < text.size(); ++i) {
      const std::size_t next =
          static_cast<std::size_t>(slots_[node].base) + static_cast<unsigned char>(text[i]);
      if (next >= slots_.size() || slots_[next].parent != static_cast<std::int32_t>(node)) return;
      node = static_cast<std::uint32_t>(next);
      if (slots_[node].id >= 0) found(i - begin + 1, static_cast<std::uint32_t>(slots_[node].id));
    }
  }

  // The id of exactly `piece`, the empty piece included.
  std::optional<std::uint32_t> find(std::string_view piece) const;

 private:
  struct Slot {
    std::uint32_t base = 0;    // children of this node sit at base + byte
    std::int32_t parent = -1;  // the node this slot is a child of; -1 when free
    std::int32_t id = -1;      // the piece ending here, or -1
  };

  std::vector<Slot> slots_;
};

}  // namespace tokenizers::models::unigram
