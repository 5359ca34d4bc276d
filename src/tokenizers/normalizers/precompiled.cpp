#include "tokenizers/normalizers/precompiled.h"

#include <cstring>

#include <fmt/format.h>
#include <utf8proc.h>

#include "json/utf8.h"
#include "tokenizers/base64.h"

namespace tokenizers::normalizers {
namespace {

// Clusters of at least this many bytes are never looked up whole.
constexpr std::size_t kWholeClusterBound = 6;

// Double-array unit fields (the darts-clone layout that sentencepiece writes).
constexpr bool has_leaf(std::uint32_t unit) {
  return ((unit >> 8) & 1) == 1;
}
constexpr std::uint32_t value(std::uint32_t unit) {
  return unit & ((1u << 31) - 1);
}
constexpr std::uint32_t label(std::uint32_t unit) {
  return unit & ((1u << 31) | 0xFF);
}
constexpr std::uint32_t offset(std::uint32_t unit) {
  return (unit >> 10) << ((unit & (1u << 9)) >> 6);
}

std::uint32_t read_le32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Length of the character starting at `p` (at most `left` bytes), or 0 when the bytes there
// are not valid UTF-8; `cp` receives the code point.
std::size_t next_char(const char* p, std::size_t left, utf8proc_int32_t& cp) {
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(p),
                                              static_cast<utf8proc_ssize_t>(left), &cp);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

std::expected<Precompiled, std::string> Precompiled::from_base64(std::string_view charsmap_b64) {
  auto blob = decode_base64(charsmap_b64);
  if (!blob) return std::unexpected("precompiled_charsmap: " + blob.error());
  return from_blob(*blob);
}

std::expected<Precompiled, std::string> Precompiled::from_blob(std::string_view blob) {
  if (blob.size() < 4) {
    return std::unexpected(fmt::format(
        "precompiled_charsmap: {} bytes cannot hold the 4-byte trie size", blob.size()));
  }
  // The size is in bytes; a remainder past whole units belongs to the strings, as the reference
  // reader takes it.
  const std::size_t unit_count = read_le32(blob.data()) / 4;
  if (unit_count > (blob.size() - 4) / 4) {
    return std::unexpected(
        fmt::format("precompiled_charsmap: a trie of {} units overruns the {}-byte table",
                    unit_count, blob.size()));
  }
  if (unit_count == 0) return std::unexpected("precompiled_charsmap: the trie is empty");
  std::vector<std::uint32_t> units(unit_count);
  for (std::size_t i = 0; i < unit_count; ++i) units[i] = read_le32(blob.data() + 4 + 4 * i);
  std::string replacements(blob.substr(4 + 4 * unit_count));
  if (tavo_json::first_invalid_utf8(replacements) != std::string_view::npos) {
    return std::unexpected("precompiled_charsmap: the replacement strings are not valid UTF-8");
  }
  return Precompiled(std::move(units), std::move(replacements));
}

Precompiled::Precompiled(std::vector<std::uint32_t> units, std::string replacements)
    : units_(std::move(units)), replacements_(std::move(replacements)) {
  for (std::size_t c = 0; c < ascii_.size(); ++c) {
    const char ch = static_cast<char>(c);
    if (const auto r = transform(std::string_view(&ch, 1))) {
      ascii_[c] = {static_cast<std::uint32_t>(r->data() - replacements_.data()),
                   static_cast<std::int32_t>(r->size())};
    }
  }
}

std::optional<std::string_view> Precompiled::transform(std::string_view chunk) const {
  // Out-of-range positions and string offsets can only come from a damaged table; they end the
  // search as a mismatch.
  std::size_t pos = offset(units_[0]);
  for (const char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    pos ^= c;
    if (pos >= units_.size()) break;
    const std::uint32_t unit = units_[pos];
    if (label(unit) != c) break;
    pos ^= offset(unit);
    if (!has_leaf(unit)) continue;
    if (pos >= units_.size()) break;
    const std::size_t start = value(units_[pos]);
    if (start > replacements_.size()) break;
    if (start < replacements_.size() &&
        (static_cast<unsigned char>(replacements_[start]) & 0xC0) == 0x80) {
      break;
    }
    const char* begin = replacements_.data() + start;
    const void* nul = std::memchr(begin, 0, replacements_.size() - start);
    const std::size_t len =
        nul != nullptr ? static_cast<const char*>(nul) - begin : replacements_.size() - start;
    return std::string_view(begin, len);
  }
  return std::nullopt;
}

void Precompiled::normalize(std::string_view in, std::string& out) const {
  out.reserve(out.size() + in.size());
  const auto emit_cluster = [&](std::string_view cluster) {
    if (cluster.size() < kWholeClusterBound) {
      if (auto r = transform(cluster)) {
        out.append(*r);
        return;
      }
    }
    std::size_t i = 0;
    while (i < cluster.size()) {
      utf8proc_int32_t cp = 0;
      std::size_t len = next_char(cluster.data() + i, cluster.size() - i, cp);
      if (len == 0) len = 1;
      const std::string_view ch = cluster.substr(i, len);
      if (auto r = transform(ch)) {
        out.append(*r);
      } else {
        out.append(ch);
      }
      i += len;
    }
  };

  // Clusters by UAX #29; a byte that is not valid UTF-8 stands alone as its own cluster.
  // Between two ASCII characters there is always a break except inside CR LF, so an ASCII
  // character with ASCII on both sides is a cluster of its own and takes the ASCII table.
  const auto is_ascii = [&](std::size_t at) {
    return at >= in.size() || static_cast<unsigned char>(in[at]) < 0x80;
  };
  std::size_t start = 0;
  std::size_t i = 0;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = -1;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80 && prev < 0x80 && !(prev == '\r' && b == '\n') && is_ascii(i + 1) &&
        !(b == '\r' && i + 1 < in.size() && in[i + 1] == '\n')) {
      if (i > start) emit_cluster(in.substr(start, i - start));
      const AsciiEntry& e = ascii_[b];
      if (e.length >= 0) {
        out.append(replacements_, e.offset, static_cast<std::size_t>(e.length));
      } else {
        out.push_back(static_cast<char>(b));
      }
      start = ++i;
      prev = b;
      state = 0;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const std::size_t len = next_char(in.data() + i, in.size() - i, cp);
    if (len == 0) {
      if (i > start) emit_cluster(in.substr(start, i - start));
      emit_cluster(in.substr(i, 1));
      start = ++i;
      prev = -1;
      state = 0;
      continue;
    }
    if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, cp, &state) && i > start) {
      emit_cluster(in.substr(start, i - start));
      start = i;
    }
    prev = cp;
    i += len;
  }
  if (i > start) emit_cluster(in.substr(start, i - start));
}

}  // namespace tokenizers::normalizers
