/*
 * Maps token bytes to ids in an open-addressing table with linear probing. Token bytes are
 * appended to one bytes_ string; each slot holds an offset, a length, the low 32 bits of the hash
 * and an id. insert_or_assign keeps the table at most half full, and reserve rehashes into a
 * power-of-two size.
 */
#include "tokenizers/vocab.h"

#include <cstring>

namespace tokenizers {

std::uint64_t Vocab::hash(std::string_view s) {
  // 64-bit multiply-mix over 8-byte words; tokens are short, so this stays a few instructions.
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
  // Mixing the length into the seed separates "a" from "a\0", whose zero-padded tail words are
  // equal.
  std::uint64_t h = 0xCBF29CE484222325ull ^ (s.size() * k);
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * k;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * k;
    h ^= h >> 29;
  }
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

void Vocab::reserve(std::size_t tokens) {
  std::size_t cap = 16;
  while (cap < tokens * 2) cap <<= 1;
  // The table never shrinks.
  if (cap <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  for (const Slot& s : old) {
    if (s.length == kEmpty) continue;
    // Tables stay below 2^32 slots, so the stored low half of the hash gives the same index.
    std::size_t i = s.hash & mask_;
    while (slots_[i].length != kEmpty) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

// Doubles the slot count: 16 slots become 32; an empty table gets 16.
void Vocab::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

void Vocab::insert_or_assign(std::string_view token, std::uint32_t id) {
  // Keeping the load at half or below guarantees the probe loop reaches an empty slot.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t h = hash(token);
  std::size_t i = h & mask_;
  for (;;) {
    Slot& s = slots_[i];
    if (s.length == kEmpty) break;
    // The stored hash half is compared first, so most different tokens are rejected without
    // comparing bytes.
    if (s.hash == static_cast<std::uint32_t>(h) && s.length == token.size() &&
        std::string_view(bytes_.data() + s.offset, s.length) == token) {
      // A duplicate token only takes the new id; its bytes are not appended again.
      s.id = id;
      return;
    }
    i = (i + 1) & mask_;
  }
  Slot& s = slots_[i];
  s.offset = static_cast<std::uint32_t>(bytes_.size());
  s.length = static_cast<std::uint32_t>(token.size());
  s.hash = static_cast<std::uint32_t>(h);
  s.id = id;
  bytes_.append(token);
  ++size_;
  if (token.size() > max_length_) max_length_ = token.size();
}

}  // namespace tokenizers
