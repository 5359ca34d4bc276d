#pragma once
// Byte scanning shared by the reader and the writer: eight bytes at a time.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavo_json::detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// A mask whose lowest set high bit marks the first byte that is '"', '\\' or below 0x20.
inline std::uint64_t special_bytes(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  return ((quote - kOnes) & ~quote & kHighs) | ((slash - kOnes) & ~slash & kHighs) |
         ((w - kOnes * 0x20) & ~w & kHighs);
}

inline bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The first byte in [p, end) that is '"', '\\' or below 0x20, or end. Sets `high` when a byte
// at or above 0x80 was passed.
inline const char* find_special(const char* p, const char* end, bool& high) {
  std::uint64_t highs = 0;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t m = special_bytes(w);
    if (m != 0) {
      const int n = __builtin_ctzll(m) / 8;
      for (int i = 0; i < n; ++i) highs |= static_cast<unsigned char>(p[i]) & 0x80u;
      high = high || highs != 0;
      return p + n;
    }
    highs |= w & kHighs;
    p += 8;
  }
  while (p < end && !is_special(static_cast<unsigned char>(*p))) {
    highs |= static_cast<unsigned char>(*p) & 0x80u;
    ++p;
  }
  high = high || highs != 0;
  return p;
}

}  // namespace tavo_json::detail
