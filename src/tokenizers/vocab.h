#pragma once
// A token-to-id table: open addressing over one contiguous buffer of token bytes, so a look-up
// hashes a string_view and never builds a string.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

class Vocab {
 public:
  // Adds or replaces the id of a token.
  void insert_or_assign(std::string_view token, std::uint32_t id);
  std::optional<std::uint32_t> find(std::string_view token) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t h = hash(token);
    std::size_t i = h & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      if (s.length == kEmpty) return std::nullopt;
      if (s.hash == static_cast<std::uint32_t>(h) && s.length == token.size() &&
          std::string_view(bytes_.data() + s.offset, s.length) == token) {
        return s.id;
      }
      i = (i + 1) & mask_;
    }
  }
  bool contains(std::string_view token) const { return find(token).has_value(); }
  std::size_t size() const { return size_; }
  // The longest token in bytes.
  std::size_t max_length() const { return max_length_; }
  void reserve(std::size_t tokens);

  // Calls f(token, id) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.length != kEmpty) f(std::string_view(bytes_.data() + s.offset, s.length), s.id);
    }
  }

  static std::uint64_t hash(std::string_view s);

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    std::uint32_t offset = 0;
    std::uint32_t length = kEmpty;
    std::uint32_t hash = 0;
    std::uint32_t id = 0;
  };
  void grow();

  std::vector<Slot> slots_;
  std::string bytes_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::size_t max_length_ = 0;
};

}  // namespace tokenizers
